#include "app/clientpeer/client_peer_facade_message_factory.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/clientpeer/client_peer_facade_messages.h"
#include "base/log.h"
#include "framework/automata_list.h"
#include "framework/net/udp_channel.h"
#include "support/hex.h"
#include "support/test_actors.h"
#include "support/capture_log.h"
#include "support/run_program.h"

namespace trelk {
namespace {

typedef std::vector<uint8_t> Bytes;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, uint16_t(v >> 16));
  put16(b, uint16_t(v));
}

// A datagram of `total` bytes: the header, then filler bytes standing for payloads. The length
// field says `total` unless `announced` is given.
Bytes datagram(uint8_t type, uint8_t flags, uint32_t cp, size_t total, int announced = -1) {
  Bytes b;
  put32(b, cp);          //  0: TSI client part
  put32(b, 0x01020304);  //  4: TSI server part
  b.push_back(type);     //  8: type
  b.push_back(2);        //  9: version
  b.push_back(0);        // 10: reserved
  b.push_back(flags);    // 11: flags
  put16(b, 7);           // 12: sequence
  put16(b, uint16_t(announced < 0 ? total : size_t(announced)));  // 14: total length
  if (flags & 0x80) {
    put32(b, 0);  // 16: controller part
    put32(b, 99);
  }
  while (b.size() < total) b.push_back(uint8_t(0xA0 + b.size()));
  b.resize(total);
  return b;
}

const Endpoint kSender(udp::endpoint(make_address("127.0.0.1"), 40001));

boost::shared_ptr<Message> create(const Bytes& bytes, const Endpoint& from = kSender) {
  ClientPeerFacadeMessageFactory factory;
  return factory.createMessage(bytes.data(), bytes.size(), from);
}

TEST(ClientPeerFacadeMessageFactory, HandshakeAnswersGoToTheirRemoteConnectActor) {
  struct Case {
    const char* name;
    uint8_t type;
    bool request;
  };
  const Case cases[] = {{"CP_REQ_SP", 11, true}, {"CP_CONN_SP", 12, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = datagram(c.type, 0x81, 4711, 24);
    const auto message = create(bytes);
    ASSERT_TRUE(message);
    EXPECT_EQ(AutomataId('c', 4711, 0), message->getAutomataId());
    EXPECT_TRUE(message->getZink().isEmpty());
    std::shared_ptr<Packet> packet;
    if (c.request) {
      const auto answer = boost::dynamic_pointer_cast<CpReqSpResponse>(message);
      ASSERT_TRUE(answer);
      packet = answer->packet;
    } else {
      const auto answer = boost::dynamic_pointer_cast<CpConnSpResponse>(message);
      ASSERT_TRUE(answer);
      packet = answer->packet;
    }
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->isHeaderValid());
    EXPECT_EQ(c.type, packet->type());
    EXPECT_EQ(4711u, packet->tsiCP());
    EXPECT_EQ(99u, packet->tsiCO());
    EXPECT_EQ(kSender, packet->endpoint());
    EXPECT_EQ(bytes, Bytes(packet->getIBufPtr(), packet->getIBufPtr() + packet->getIBufLen()));
  }
}

TEST(ClientPeerFacadeMessageFactory, RequestAndResponseFlagsAreNotLookedAt) {
  // Whether an answer fits the handshake is the remote connect actor's question.
  for (uint8_t flags : {uint8_t(0x80), uint8_t(0x81), uint8_t(0x83)}) {
    const auto message = create(datagram(11, flags, 12, 24));
    ASSERT_TRUE(boost::dynamic_pointer_cast<CpReqSpResponse>(message)) << int(flags);
  }
  // Without a controller part the header is 16 bytes; payload bytes make up the rest.
  EXPECT_TRUE(boost::dynamic_pointer_cast<CpConnSpResponse>(create(datagram(12, 0x01, 13, 40))));
}

TEST(ClientPeerFacadeMessageFactory, DeviceConnectKeepsAllTheBytes) {
  const Bytes bytes = datagram(131, 0x00, 0xCAFE0001, 30);
  const auto message = boost::dynamic_pointer_cast<LocalMicroConnectPacket>(create(bytes));
  ASSERT_TRUE(message);
  EXPECT_EQ(AutomataId('m', 0xCAFE0001, 0), message->getAutomataId());
  EXPECT_TRUE(message->getZink().isEmpty());
  EXPECT_EQ(bytes, message->bytes);
  const auto made = LocalMicroConnectPacket::create(AutomataId('m', 1, 2), {1, 2, 3});
  EXPECT_EQ(AutomataId('m', 1, 2), made->getAutomataId());
  EXPECT_EQ(Bytes({1, 2, 3}), made->bytes);
}

TEST(ClientPeerFacadeMessageFactory, EverythingElseGivesNothingAndNoLogLine) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes twentyThree = datagram(11, 0x80, 4711, 24);
  twentyThree.pop_back();
  const Case cases[] = {
      {"23 bytes", twentyThree},
      {"23 bytes that announce 23", datagram(11, 0x00, 4711, 23)},
      {"empty", Bytes()},
      {"DATA", datagram(22, 0x00, 4711, 24)},
      {"PROBE", datagram(30, 0x00, 4711, 24)},
      {"CP_DISC_SP", datagram(13, 0x80, 4711, 24)},
      {"U_INVITE", datagram(128, 0x00, 4711, 24)},
      {"length field too long", datagram(11, 0x80, 4711, 24, 25)},
      {"length field too short", datagram(12, 0x80, 4711, 30, 24)},
      {"tag announced, not there", datagram(11, 0xC0, 4711, 24)},
  };
  test::ScopedCaptureLog log;
  Log::enableString("default.trace", __FILE__, __LINE__);
  ASSERT_TRUE(log->waitFor("set to: trace"));
  log->clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(create(c.bytes));
  }
  ClientPeerFacadeMessageFactory factory;
  EXPECT_FALSE(factory.createMessage(nullptr, 0, kSender));
  TLOG_ERROR << "end of the table";
  ASSERT_TRUE(log->waitFor("end of the table"));
  const auto lines = log->lines();
  for (const auto& line : lines) EXPECT_NE(std::string::npos, line.text.find("end of the table")) << line.text;
}

// Keeps every message the real factory makes, so a test can see what became of it.
class KeepingFactory : public NetworkMessageFactory {
 public:
  boost::shared_ptr<Message> createMessage(const unsigned char* data, size_t size, Endpoint endpoint) override {
    auto message = inner_.createMessage(data, size, endpoint);
    if (message) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(message);
    }
    return message;
  }
  std::vector<boost::shared_ptr<Message>> made() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

 private:
  ClientPeerFacadeMessageFactory inner_;
  mutable std::mutex mutex_;
  std::vector<boost::shared_ptr<Message>> made_;
};

TEST(ClientPeerFacadeMessageFactory, DatagramsFromAnotherProgramReachTheirActorsOverAUdpChannel) {
  if (test::runProgram({"python3", "-c", "pass"}) != 0) GTEST_SKIP() << "python3 is not installed";
  auto list = AutomataList::create("facade-factory-test", 1);
  auto first = test::probe(AutomataId('c', 4711, 0));
  auto second = test::probe(AutomataId('c', 4712, 0));
  std::mutex mutex;
  std::vector<boost::shared_ptr<Message>> atFirst, atSecond;
  first->onEvent = [&](const boost::shared_ptr<Message>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    atFirst.push_back(m);
  };
  second->onEvent = [&](const boost::shared_ptr<Message>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    atSecond.push_back(m);
  };
  ASSERT_TRUE(list->insertAutomata(first));
  ASSERT_TRUE(list->insertAutomata(second));
  ASSERT_TRUE(list->start());
  auto factory = boost::make_shared<KeepingFactory>();
  auto channel = UDPChannel::create(list, factory);
  int err = -1;
  ASSERT_TRUE(channel->initialise(err)) << err;
  channel->run();

  // The device's datagram first: once the later ones are handled, it has been dispatched too.
  const std::string script =
      "import socket, sys\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "for h in sys.argv[2:]:\n"
      "    s.sendto(bytes.fromhex(h), ('127.0.0.1', int(sys.argv[1])))\n";
  const int status = test::runProgram({"python3", "-c", script, std::to_string(channel->localEndpoint().port()),
                                       test::toHex(datagram(131, 0x00, 4711, 26)), test::toHex(datagram(22, 0x00, 4711, 24)),
                                       test::toHex(datagram(11, 0x81, 4711, 24)), test::toHex(datagram(12, 0x81, 4712, 24))});
  ASSERT_EQ(0, status);
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return atFirst.size() == 1 && atSecond.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto request = boost::dynamic_pointer_cast<CpReqSpResponse>(atFirst[0]);
    ASSERT_TRUE(request);
    EXPECT_EQ(4711u, request->packet->tsiCP());
    const Endpoint& from = request->packet->endpoint();
    EXPECT_EQ(make_address("127.0.0.1"), from.endpointUdp().address());
    EXPECT_EQ(boost::static_pointer_cast<NetworkChannel>(channel), from.channel());
    ASSERT_TRUE(boost::dynamic_pointer_cast<CpConnSpResponse>(atSecond[0]));
  }
  const auto made = factory->made();
  ASSERT_EQ(3u, made.size());  // DATA made nothing
  const auto device = boost::dynamic_pointer_cast<LocalMicroConnectPacket>(made[0]);
  ASSERT_TRUE(device);
  EXPECT_EQ(AutomataId('m', 4711, 0), device->getAutomataId());
  EXPECT_FALSE(device->isExecuted());  // no such actor: dropped
  EXPECT_TRUE(made[1]->isExecuted());
  EXPECT_TRUE(made[2]->isExecuted());

  channel->stop();
  channel->close();
  list->stop();
  list->join();
}

}  // namespace
}  // namespace trelk

#include "comm/framing/transceiver_udp.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "support/capture_log.h"
#include "support/data_packet.h"
#include "support/configuration_access.h"
#include "base/log.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

using boost::asio::ip::udp;

using test::dataPacket;

// A plain blocking socket on loopback standing in for the device.
struct Peer {
  boost::asio::io_service io;
  udp::socket socket{io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};

  Peer() {
    // Bounded reads: a missing datagram fails the test instead of hanging it.
    struct timeval tv {2, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  udp::endpoint endpoint() const { return socket.local_endpoint(); }
  // Bytes of the next datagram, empty after the time-out; from gets its source.
  std::vector<uint8_t> receive(udp::endpoint& from) {
    std::vector<uint8_t> b(2048);
    boost::system::error_code ec;
    const size_t n = socket.receive_from(boost::asio::buffer(b), from, 0, ec);
    if (ec) return {};
    b.resize(n);
    return b;
  }
};

boost::system::error_code connect(const std::shared_ptr<TransceiverUDP>& t) {
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  t->asyncConnect([promise](const boost::system::error_code& e) { promise->set_value(e); });
  auto f = promise->get_future();
  EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  return f.get();
}

struct Received {
  boost::system::error_code error;
  size_t bytes;
  std::thread::id thread;
};

std::future<Received> receive(const std::shared_ptr<TransceiverUDP>& t, std::vector<uint8_t>& buffer) {
  auto promise = std::make_shared<std::promise<Received>>();
  t->asyncRecvPacket(buffer.data(), buffer.size(), [promise](const boost::system::error_code& e, size_t n) {
    promise->set_value(Received{e, n, std::this_thread::get_id()});
  });
  return promise->get_future();
}

class TransceiverUdpTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

TEST_F(TransceiverUdpTest, ConnectsWithoutSendingAndCarriesDatagramsBothWays) {
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  EXPECT_EQ(FramingCodes::CONNECT_UDP_LAN, t->connType());
  EXPECT_TRUE(t->isOpenConn());
  EXPECT_FALSE(t->rendezvousStats());
  ASSERT_FALSE(connect(t));

  std::shared_ptr<Packet> p = dataPacket(7);
  ASSERT_EQ(0, t->trSendPacket(p));
  udp::endpoint from;
  const std::vector<uint8_t> got = peer.receive(from);
  EXPECT_EQ(got, p->getOBuffer()->toVector());
  EXPECT_EQ(from.port(), t->localEndpoint().port());

  std::vector<uint8_t> buffer(65536);
  auto f = receive(t, buffer);
  const std::vector<uint8_t> reply{1, 2, 3, 4};
  peer.socket.send_to(boost::asio::buffer(reply), from);
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  const Received r = f.get();
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.bytes, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), reply);
}

TEST_F(TransceiverUdpTest, DatagramsFromAnotherSourceAreDroppedAndTheReceiveGoesOn) {
  Peer peer;
  Peer stranger;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  ASSERT_FALSE(connect(t));
  std::vector<uint8_t> buffer(2048);
  auto f = receive(t, buffer);
  const udp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), t->localEndpoint().port());
  const std::vector<uint8_t> bad{9, 9};
  stranger.socket.send_to(boost::asio::buffer(bad), local);
  EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(200)));
  const std::vector<uint8_t> good{5};
  peer.socket.send_to(boost::asio::buffer(good), local);
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  const Received r = f.get();
  EXPECT_EQ(r.bytes, 1u);
  EXPECT_EQ(buffer[0], 5);
}

TEST_F(TransceiverUdpTest, MappedPeerAddressIsSentToAsIpv4) {
  Peer peer;
  const udp::endpoint mapped(boost::asio::ip::make_address("::ffff:127.0.0.1"), peer.endpoint().port());
  auto t = TransceiverUDP::create("(1.2.3)", true, mapped);
  ASSERT_FALSE(connect(t));
  EXPECT_EQ(t->peerEndpoint(), peer.endpoint());
  ASSERT_EQ(0, t->trSendPacket(dataPacket(1)));
  udp::endpoint from;
  EXPECT_FALSE(peer.receive(from).empty());
}

TEST(TransceiverUdpAddress, Ipv4CarriedInIpv6BecomesIpv4) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"::ffff:10.0.0.7", "10.0.0.7"}, Case{"::10.0.0.7", "10.0.0.7"}, Case{"::1", "::1"},
                        Case{"::", "::"}, Case{"10.0.0.7", "10.0.0.7"}, Case{"fe80::1", "fe80::1"}}) {
    const udp::endpoint e(boost::asio::ip::make_address(c.in), 4000);
    EXPECT_EQ(TransceiverUDP::toIpv4(e), udp::endpoint(boost::asio::ip::make_address(c.out), 4000)) << c.in;
  }
}

TEST_F(TransceiverUdpTest, AfterCloseSendsAreRefusedAndReceivesStopOnAPoolThread) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::DEFAULT, LogMask::INFO, __FILE__, __LINE__);
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  ASSERT_FALSE(connect(t));
  std::vector<uint8_t> buffer(2048);
  auto pending = receive(t, buffer);
  t->trClose();
  t->trClose();
  EXPECT_TRUE(log->waitFor("TransceiverUDP dtor closing UDP socket"));
  EXPECT_TRUE(t->isClosedConn());
  EXPECT_EQ(2, t->trSendPacket(dataPacket(1)));
  EXPECT_EQ(FramingCodes::SUCCESS, t->canSendPacket());
  ASSERT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(pending.get().error);
  auto after = receive(t, buffer);
  ASSERT_EQ(std::future_status::ready, after.wait_for(std::chrono::seconds(5)));
  const Received r = after.get();
  EXPECT_EQ(r.error.value(), 2);
  EXPECT_EQ(r.error.category(), TrelkErrorCategoryContainer::category());
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_NE(r.thread, std::this_thread::get_id());
  EXPECT_EQ(1u, log->count("TransceiverUDP dtor closing UDP socket"));
}

TEST_F(TransceiverUdpTest, KeepAliveFollowsConfiguration) {
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  EXPECT_EQ(5000, t->keepAliveInterval());
  EXPECT_EQ(13000, t->keepAliveTimeOut());
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::microKeepAliveInterval).setFromString("1000"));
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::microKeepAliveTimeOut).setFromString("3000"));
  EXPECT_EQ(1000, t->keepAliveInterval());
  EXPECT_EQ(3000, t->keepAliveTimeOut());
}

}  // namespace
}  // namespace trelk

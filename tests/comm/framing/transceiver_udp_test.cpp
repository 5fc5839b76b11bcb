#include "comm/framing/transceiver_udp.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/probe_peer.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/rendezvous_stats.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/data_packet.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/transition_table.h"
#include "util/trelk_error.h"
#include "util/trelk_event_loops.h"
#include "util/trelk_io_service.h"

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

// What one handler on the executor sends goes out batched after it, and a close in the same
// handler still sends it first: every datagram arrives, in the order sent, with nothing else.
TEST_F(TransceiverUdpTest, SendsOfOneHandlerOnTheExecutorArriveAllInOrderAlsoWhenItCloses) {
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  const SerialExecutor executor = boost::asio::make_strand(TrelkIoServiceSingleton::instance());
  t->setExecutor(executor);
  ASSERT_FALSE(connect(t));
  // More than one batch holds, and a run of sends from the test thread behind them.
  constexpr int kOnExecutor = 150;
  std::vector<std::shared_ptr<Packet>> packets;
  for (int i = 0; i < kOnExecutor + 3; ++i) packets.push_back(dataPacket(static_cast<uint8_t>(i)));
  std::promise<void> sent;
  boost::asio::post(executor, [&] {
    for (int i = 0; i < kOnExecutor; ++i) EXPECT_EQ(0, t->trSendPacket(packets[static_cast<size_t>(i)]));
    sent.set_value();
  });
  ASSERT_EQ(std::future_status::ready, sent.get_future().wait_for(std::chrono::seconds(5)));
  for (int i = kOnExecutor; i < kOnExecutor + 3; ++i) EXPECT_EQ(0, t->trSendPacket(packets[static_cast<size_t>(i)]));
  std::promise<void> closed;
  boost::asio::post(executor, [&] {
    EXPECT_EQ(0, t->trSendPacket(packets[0]));
    t->trClose();
    EXPECT_EQ(2, t->trSendPacket(packets[1]));
    closed.set_value();
  });
  ASSERT_EQ(std::future_status::ready, closed.get_future().wait_for(std::chrono::seconds(5)));
  for (int i = 0; i < kOnExecutor + 3; ++i) {
    udp::endpoint from;
    EXPECT_EQ(peer.receive(from), packets[static_cast<size_t>(i)]->getOBuffer()->toVector()) << "datagram " << i;
  }
  udp::endpoint from;
  EXPECT_EQ(peer.receive(from), packets[0]->getOBuffer()->toVector()) << "the one sent before the close";
}

// A carrier bound to a connection loop may outlive the loops' cleanup (a host's own peers, an
// object released late): its strand, its moved socket and its pending receive still go safely.
TEST_F(TransceiverUdpTest, ACarrierOnALoopOutlivesTheLoopsCleanup) {
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  t->setExecutor(boost::asio::make_strand(TrelkEventLoops::pick(2)));
  ASSERT_FALSE(connect(t));
  std::vector<uint8_t> buffer(2048);
  auto pending = receive(t, buffer);
  TrelkIoServiceSingleton::cleanup();
  EXPECT_EQ(TrelkEventLoops::size(), 0u);
  // The receive's handler went uncalled with the loop's queue; what it held is gone.
  EXPECT_EQ(std::future_status::ready, pending.wait_for(std::chrono::seconds(0)));
  t.reset();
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

// The peer's half of a rendezvous by hand: answer `to` with a step 1 and read the step 2 that
// concludes it; true when that came.
bool answerRendezvous(test::ProbePeer& peer, uint32_t id, const test::UdpEndpoint& to) {
  peer.send(test::probeBytes(id, 1, {to, peer.endpoint()}), to);
  test::UdpEndpoint from;
  for (int i = 0; i < 200; ++i) {
    const test::Probe p = peer.receiveProbe(from, 2000);
    if (!p.valid) return false;
    if (p.seq == 2 && from == to) return true;
  }
  return false;
}

constexpr uint32_t kRendezvousId = 77;

TEST_F(TransceiverUdpTest, OnSocketConnectsThroughTheRendezvousAndTakesOnlyThePeer) {
  test::ProbePeer peer;
  test::ProbePeer stranger;
  // Dual-stack, as a STUN socket may be: the peer shows as ::ffff:127.0.0.1 and is taken as IPv4.
  auto socket = std::make_shared<trelk::udp::socket>(TrelkIoServiceSingleton::instance());
  boost::system::error_code ec;
  socket->open(ec);
  ASSERT_FALSE(ec);
  socket->bind_port(0, ec);
  ASSERT_FALSE(ec);
  const uint16_t port = test::portOf(socket);
  auto t = TransceiverUDP::createOnSocket("(9.8.7)", socket, kRendezvousId, true, IPXdata(),
                                          IPXdata(peer.endpoint(), peer.endpoint(), 0));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_P2P, t->connType());
  EXPECT_TRUE(t->isOpenConn());
  EXPECT_TRUE(t->isTagSupported());
  EXPECT_FALSE(t->rendezvousStats());
  test::Outcomes o;
  t->asyncConnect(o.handler());
  test::UdpEndpoint first;
  ASSERT_TRUE(peer.receiveProbe(first, 2000).valid);
  ASSERT_TRUE(answerRendezvous(peer, kRendezvousId, first));
  ASSERT_TRUE(o.waitFor(1, 5000));
  EXPECT_FALSE(o.result(0));
  ASSERT_TRUE(t->rendezvousStats());
  EXPECT_EQ(t->peerEndpoint(), peer.endpoint());
  EXPECT_EQ(t->localEndpoint().port(), port);

  std::shared_ptr<Packet> p = dataPacket(3);
  ASSERT_EQ(0, t->trSendPacket(p));
  test::UdpEndpoint from;
  std::vector<uint8_t> got;
  do {
    ASSERT_TRUE(peer.receive(got, from, 2000));
  } while (test::parseProbe(got).type == Header::U_CONNECT);
  EXPECT_EQ(got, p->getOBuffer()->toVector());
  EXPECT_EQ(TransceiverUDP::toIpv4(from), test::loopback(port));

  std::vector<uint8_t> buffer(2048);
  auto f = receive(t, buffer);
  stranger.send({9, 9}, test::loopback(port));
  EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(200)));
  peer.send({5}, test::loopback(port));
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  const Received r = f.get();
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.bytes, 1u);
  EXPECT_EQ(buffer[0], 5);
}

// Two peers punch through to each other on loopback; a client framing and a device framing over
// the transceivers the rendezvous gave them then complete a request/response exchange.
TEST_F(TransceiverUdpTest, OnSocketPairCarriesTwoFramingsThroughAnExchange) {
  auto a = test::boundSocket();
  auto b = test::boundSocket();
  const test::UdpEndpoint ea = test::loopback(test::portOf(a));
  const test::UdpEndpoint eb = test::loopback(test::portOf(b));
  auto ta = TransceiverUDP::createOnSocket("(client)", a, kRendezvousId, true, IPXdata(), IPXdata(eb, eb, 0));
  auto tb = TransceiverUDP::createOnSocket("(device)", b, kRendezvousId, true, IPXdata(), IPXdata(ea, ea, 0));
  auto client = PacketFraming::create("(client)", true, test::mirroredCrypto(true), ta, nullptr, nullptr);
  auto device = PacketFraming::create("(device)", false, test::mirroredCrypto(false), tb, nullptr, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return client->isUnique() && device->isUnique(); }, 2000));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_P2P, client->framingType());
  EXPECT_EQ(FramingCodes::CONNECT_UDP_P2P, device->framingType());
  EXPECT_EQ(ta->peerEndpoint(), eb);
  EXPECT_EQ(tb->peerEndpoint(), ea);

  test::FramingResponder responder(device, [](const std::vector<uint8_t>& request) {
    std::vector<uint8_t> answer(request.rbegin(), request.rend());
    answer.push_back(0xAA);
    return answer;
  });
  uint8_t buffer[64] = {'p', 'i', 'n', 'g'};
  size_t received = 0;
  ASSERT_EQ(Framing::SUCCESS, client->sendRecv(buffer, sizeof buffer, 4, received, 3000, 500));
  ASSERT_EQ(received, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{'g', 'n', 'i', 'p', 0xAA}));
  // The responder counts once its answer has been handed over, which may be after it arrived.
  EXPECT_TRUE(test::waitUntil([&] { return responder.answered() == 1u; }, 5000)) << responder.answered();
  client.reset();
  device.reset();
}

TEST_F(TransceiverUdpTest, OnSocketFailedRendezvousClosesBeforeTheHandlerRuns) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::DEFAULT, LogMask::INFO, __FILE__, __LINE__);
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::rendezvousTimeout).setFromString("1000"));
  test::ProbePeer silent;
  auto socket = test::boundSocket();
  // The transceiver's rendezvous runs on the clock handed to it.
  auto clock = std::make_shared<test::ManualClock>();
  const test::ManualClockSweep sweep(clock);
  auto t = TransceiverUDP::createOnSocket("(9.8.7)", socket, kRendezvousId, false, IPXdata(),
                                          IPXdata(silent.endpoint(), silent.endpoint(), 0),
                                          configurationSettings(), clock);
  std::atomic<bool> closedInHandler{false};
  std::atomic<bool> statsInHandler{false};
  test::Outcomes o;
  t->asyncConnect(o.handler([&] {
    closedInHandler = t->isClosedConn();
    statsInHandler = static_cast<bool>(t->rendezvousStats());
  }));
  clock->advance(999);
  EXPECT_FALSE(o.waitFor(1, 100));
  clock->advance(1);
  ASSERT_TRUE(o.waitFor(1, 3000));
  EXPECT_EQ(o.result(0).value(), 13);
  EXPECT_EQ(o.result(0).category(), TrelkErrorCategoryContainer::category());
  EXPECT_TRUE(closedInHandler);
  EXPECT_TRUE(statsInHandler);
  EXPECT_FALSE(socket->is_open());
  EXPECT_TRUE(log->waitFor(
      "(9.8.7) Rendezvous failed, statistics Rendezvous stats. Ports opened 0, Sockets opened 0, rendezvous type 0"));
  EXPECT_EQ(0, t->canSendPacket());
}

TEST_F(TransceiverUdpTest, OnSocketAnswerOnAnExtraSocketMovesTheTransceiverThere) {
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::socketsForSymNatTraversal).setFromString("20"));
  test::ProbePeer peer;
  auto socket = test::boundSocket();
  const uint16_t mainPort = test::portOf(socket);
  auto t = TransceiverUDP::createOnSocket("(9.8.7)", socket, kRendezvousId, true,
                                          IPXdata(IPXdata().Private(), IPXdata().Global(), 7),
                                          IPXdata(IPXdata().Private(), peer.endpoint(), 0));
  test::Outcomes o;
  t->asyncConnect(o.handler());
  // The first probe from any port but the main one comes from an extra socket.
  test::UdpEndpoint from;
  uint16_t extraPort = 0;
  for (int i = 0; i < 100 && extraPort == 0; ++i) {
    const test::Probe p = peer.receiveProbe(from, 2000);
    ASSERT_TRUE(p.valid);
    if (from.port() != mainPort) extraPort = from.port();
  }
  ASSERT_NE(extraPort, 0);
  ASSERT_TRUE(answerRendezvous(peer, kRendezvousId, from));
  ASSERT_TRUE(o.waitFor(1, 5000));
  EXPECT_FALSE(o.result(0));
  EXPECT_EQ(t->localEndpoint().port(), extraPort);
  EXPECT_FALSE(socket->is_open());
  EXPECT_TRUE(t->isOpenConn());
  ASSERT_TRUE(t->rendezvousStats());
  EXPECT_TRUE(t->rendezvousStats()->symmetricTraversal);
  EXPECT_GE(t->rendezvousStats()->socketsOpened, 1);

  std::shared_ptr<Packet> p = dataPacket(4);
  {
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    ASSERT_EQ(0, t->trSendPacket(p));
    (void)Log::disableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    EXPECT_TRUE(log->waitFor(", :" + std::to_string(extraPort) + " ---> ")) << "the port of the socket it moved to";
  }
  std::vector<uint8_t> got;
  do {
    ASSERT_TRUE(peer.receive(got, from, 2000));
  } while (test::parseProbe(got).type == Header::U_CONNECT);
  EXPECT_EQ(got, p->getOBuffer()->toVector());
  EXPECT_EQ(from.port(), extraPort);
}

TEST_F(TransceiverUdpTest, OnSocketCloseCancelsTheRendezvous) {
  test::ProbePeer silent;
  auto socket = test::boundSocket();
  auto t = TransceiverUDP::createOnSocket("(9.8.7)", socket, kRendezvousId, true, IPXdata(),
                                          IPXdata(silent.endpoint(), silent.endpoint(), 0));
  test::Outcomes o;
  t->asyncConnect(o.handler());
  test::UdpEndpoint from;
  ASSERT_TRUE(silent.receiveProbe(from, 2000).valid);
  o.restart();
  t->trClose();
  ASSERT_TRUE(o.waitFor(1, 1000));
  EXPECT_LT(o.afterMs(0), 500);
  EXPECT_EQ(o.result(0).value(), 13);
  EXPECT_TRUE(t->isClosedConn());
  EXPECT_FALSE(socket->is_open());
  EXPECT_FALSE(o.waitFor(2, 100));

  // Closed before connecting: the rendezvous fails at once.
  auto late = TransceiverUDP::createOnSocket("(9.8.7)", test::boundSocket(), kRendezvousId, true, IPXdata(),
                                             IPXdata(silent.endpoint(), silent.endpoint(), 0));
  late->trClose();
  test::Outcomes lo;
  late->asyncConnect(lo.handler());
  ASSERT_TRUE(lo.waitFor(1, 1000));
  EXPECT_LT(lo.afterMs(0), 500);
  EXPECT_EQ(lo.result(0).value(), 13);
}

// The socket it takes gets the settings' buffer sizes, as far as the system grants them.
TEST_F(TransceiverUdpTest, SocketBuffersFollowTheSettings) {
  std::ifstream file("/proc/sys/net/core/rmem_max");
  int64_t systemMax = INT32_MAX;
  file >> systemMax;
  for (const int64_t asked : {int64_t{1} << 20, ConnectionSettings::kDefaultUdpSocketBufferBytes}) {
    SCOPED_TRACE(asked);
    ConnectionSettings settings;
    settings.udpSocketBufferBytes = asked;
    auto socket = test::boundSocket();
    auto t = TransceiverUDP::createOnSocket("(9.8.7)", socket, kRendezvousId, true, IPXdata(), IPXdata(),
                                            fixedSettings(settings));
    boost::system::error_code ec;
    EXPECT_GE(socket->receive_buffer_bytes(ec), std::min(asked, systemMax));
    EXPECT_FALSE(ec);
    t->trClose();
  }
}

TEST(TransceiverUdpStates, TransitionTable) {
  using T = TransceiverUDP;
  test::expectTransitionTable<int>(&T::transitionAllowed, {{T::MADE, "MADE"}, {T::CONNECTED, "CONNECTED"}, {T::CLOSED, "CLOSED"}},
                                   {{T::MADE, "connected", T::CONNECTED},
                                    {T::MADE, "trClose", T::CLOSED},
                                    {T::CONNECTED, "trClose", T::CLOSED}});
}

TEST_F(TransceiverUdpTest, ClosedBeforeTheConnectStaysClosedAndTheConnectSaysStopped) {
  Peer peer;
  auto t = TransceiverUDP::create("(1.2.3)", true, peer.endpoint());
  t->trClose();
  const boost::system::error_code error = connect(t);
  EXPECT_EQ(trelkError(TrelkErrc::kStopped), error);
  EXPECT_TRUE(t->isClosedConn());
  EXPECT_EQ(2, t->trSendPacket(dataPacket(1)));
}

}  // namespace
}  // namespace trelk

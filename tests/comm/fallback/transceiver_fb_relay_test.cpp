/*
 * Runs TransceiverFB over real TCP connections on the loopback interface, some leading to a
 * RelayGateway and some to a port where nobody listens. The fixture's manager makes each relay
 * connection, a transceiver takes a list of them, and the helpers turn its asynchronous connect
 * and receive into calls that wait for the result. A test connects first and only then sends
 * packets, checking what arrives against an equal packet built again. The failure tests let both
 * relays refuse, or close the transceiver while its connect is still pending.
 */
#include <chrono>
#include <future>
#include <gtest/gtest.h>

#include "comm/fallback/fallback_connection_cache.h"
#include "comm/fallback/fallback_connection_tcp.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "support/fallback_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/relay_gateway.h"

namespace trelk {
namespace {

using test::Bytes;
using test::RelayGateway;
using tcp = boost::asio::ip::tcp;

// Port 0 makes the system pick a free port. The endpoint is read while the acceptor is open, and
// the acceptor closes on return, so a later connect to that port is refused.
tcp::endpoint closedPort() {
  boost::asio::io_service io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint();
}

// The promise and the counter are shared with the handler, so a second call of it after this
// function has returned still finds them. Only the first call sets the promise, because a second
// set_value() would throw.
boost::system::error_code connectTransceiver(const std::shared_ptr<TransceiverFB>& t) {
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  t->asyncConnect([promise, calls](const boost::system::error_code& e) {
    if (++*calls == 1) promise->set_value(e);
  });
  auto f = promise->get_future();
  EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  return f.get();
}

// The tests build a second packet from the same arguments to get the bytes they expect, so equal
// arguments must encode to equal bytes.
std::shared_ptr<Packet> dataPacket(uint16_t sequence, const Bytes& body) {
  auto packet = std::make_shared<Packet>(2, Header::DATA, test::fbTsi(), sequence, 0);
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadNonce>(body.size(), body.data())));
  EXPECT_TRUE(packet->encode());
  return packet;
}

struct Received {
  boost::system::error_code error;
  size_t count = 0;
};

// The receive writes straight into the caller's buffer, which must keep its size and place until
// the handler has run. The count tells how much of it is filled.
Received receive(const std::shared_ptr<TransceiverFB>& t, Bytes& into) {
  auto promise = std::make_shared<std::promise<Received>>();
  t->asyncRecvPacket(into.data(), into.size(), [promise](const boost::system::error_code& e, size_t n) {
    promise->set_value(Received{e, n});
  });
  auto f = promise->get_future();
  EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  return f.get();
}

class TransceiverFbRelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.stop();
    test::ConfigurationAccess::resetToDefaults();
  }
  FallbackConnectionPtr relayTo(const tcp::endpoint& endpoint,
                                const GatewayConnectionId& id = test::fbGwId()) {
    return manager_.createFallbackConnectionTCP(test::plainContext(endpoint, id));
  }

  // Declared before manager_, so it is constructed earlier and destroyed later: the manager lives
  // entirely within its scope.
  test::ScopedConfigurationLocated located_;
  FallbackManager manager_{"R", 1};
};

TEST_F(TransceiverFbRelayTest, TheGatewayWinsOverAClosedPort) {
  RelayGateway gateway({});
  // The dead relay stands first in the list, so the live one cannot win by its position.
  auto dead = relayTo(closedPort());
  auto live = relayTo(gateway.endpoint());
  auto t = TransceiverFB::create("(1.2.3)", {dead, live}, true);
  EXPECT_FALSE(connectTransceiver(t));
  EXPECT_EQ(TransceiverFB::CONNECTED, t->state());
  EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, t->connType());
  EXPECT_TRUE(t->isReliable());
  // The loser may still be closing when the connect handler reports success, hence the wait.
  EXPECT_TRUE(test::waitUntil([&] { return dead->isClosed(); }, 5000));
  EXPECT_TRUE(live->isOpen());
  // A packet goes to the gateway and comes back whole.
  const Bytes body(300, 0x5A);
  ASSERT_EQ(0, t->trSendPacket(dataPacket(9, body)));
  Bytes into(2000);
  const Received r = receive(t, into);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(dataPacket(9, body)->getEncodedBuffer()->toVector(),
            Bytes(into.begin(), into.begin() + static_cast<long>(r.count)));
}

TEST_F(TransceiverFbRelayTest, BothDeadReportTheLastError) {
  test::ScopedCaptureLog log;
  auto t = TransceiverFB::create("x", {relayTo(closedPort()), relayTo(closedPort())}, true);
  EXPECT_EQ(boost::asio::error::connection_refused, connectTransceiver(t));
  // The log counts down with each refusal: of two relays the first leaves 1 and the second leaves
  // 0.
  EXPECT_TRUE(log->waitFor(" remaining fallback connections: 1"));
  EXPECT_TRUE(log->waitFor(" remaining fallback connections: 0"));
  EXPECT_EQ(TransceiverFB::CLOSED, t->state());
  EXPECT_EQ(0u, manager_.connectionManager()->size());
}

TEST_F(TransceiverFbRelayTest, CloseWhileTheHandshakeWaitsReportsStopped) {
  RelayGateway::Options options;
  // An empty answer leaves the handshake without a reply, so the connect is still pending when
  // trClose() is called.
  options.answer = [](const Bytes&) { return Bytes(); };
  RelayGateway gateway(options);
  auto relay = relayTo(gateway.endpoint());
  auto t = TransceiverFB::create("x", {relay}, true);
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  t->asyncConnect([promise](const boost::system::error_code& e) { promise->set_value(e); });
  // Once the gateway holds the request, the TCP connect is over and the close surely falls into
  // the handshake.
  ASSERT_TRUE(test::waitUntil([&] { return gateway.requests().size() == 1; }, 5000));
  t->trClose();
  auto f = promise->get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(2, f.get().value());
  EXPECT_TRUE(test::waitUntil([&] { return relay->isClosed(); }, 5000));
}

TEST_F(TransceiverFbRelayTest, PairedRelaysCarryPacketsBothWays) {
  RelayGateway::Options options;
  // In this mode the gateway passes data from one connection to the other instead of returning it
  // to its sender.
  options.mode = RelayGateway::DataMode::Pair;
  RelayGateway gateway(options);
  auto clientRelay = relayTo(gateway.endpoint());
  auto serverRelay = relayTo(gateway.endpoint());
  auto client = TransceiverFB::create("client", {clientRelay}, true);
  auto server = TransceiverFB::create("server", {serverRelay}, true);
  ASSERT_FALSE(connectTransceiver(client));
  ASSERT_FALSE(connectTransceiver(server));
  Bytes into(2000);
  ASSERT_EQ(0, client->trSendPacket(dataPacket(1, Bytes(40, 1))));
  Received r = receive(server, into);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(dataPacket(1, Bytes(40, 1))->getEncodedBuffer()->size(), r.count);
  ASSERT_EQ(0, server->trSendPacket(dataPacket(2, Bytes(70, 2))));
  r = receive(client, into);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(dataPacket(2, Bytes(70, 2))->getEncodedBuffer()->size(), r.count);

  // Both relays lead to the same gateway endpoint, so the filter on the client's remote address
  // matches the server's entry too, which makes two. The counts of 2 fit one handshake message and
  // one data packet in each direction.
  size_t shown = 0;
  for (const Json::Value& entry : FallbackConnectionCacheAsJson()) {
    if (entry["remote"].asString() != clientRelay->endpoint().toString()) continue;
    if (entry["state"].asString() != "FB_DATA") continue;
    ++shown;
    EXPECT_EQ("TCP", entry["type"].asString());
    EXPECT_EQ(2u, entry["numread"].asUInt());
    EXPECT_EQ(2u, entry["numwrite"].asUInt());
  }
  EXPECT_EQ(2u, shown);
}

}  // namespace
}  // namespace trelk

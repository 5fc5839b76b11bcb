#include "comm/fallback/fallback_connection_websocket.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <gtest/gtest.h>

#include "comm/fallback/fallback_manager.h"
#include "comm/framing/transceiver_fb.h"
#include "support/ws_peer.h"
#include "support/ws_test_util.h"
#include "support/fallback_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/thread_registry.h"
#include "support/websocket_relay_gateway.h"
#include "support/transition_table.h"

namespace trelk {
namespace {

using test::Bytes;
using test::RelayGateway;
using test::WebsocketRelayGateway;
using Ws = FallbackConnectionWebsocket;

// Every report of one operation, and the thread it came on.
struct Reports {
  std::atomic<int> count{0};
  std::atomic<int> last{-1};
  std::atomic<bool> inCaller{false};
  std::thread::id caller = std::this_thread::get_id();
  FallbackConnection::Handler handler() {
    return [this](const boost::system::error_code& e) {
      if (std::this_thread::get_id() == caller) inCaller = true;
      last = e.value();
      ++count;
    };
  }
  bool wait(int ms = 10000) { return test::waitUntil([this] { return count > 0; }, ms); }
};

FallbackConnectionContext::Ptr wsContext(const std::string& url,
                                         const GatewayConnectionId& id = test::fbGwId()) {
  return FallbackConnectionContext::createUnencryptedWebsocketContext(
      test::fbTsi(), id, url, FALLBACK_PEER_CLIENT, nullptr);
}

struct Received {
  bool done = false;
  boost::system::error_code error;
  size_t count = 0;
};

class PendingReceive {
 public:
  PendingReceive(FallbackConnection& c, Bytes& into) {
    auto promise = promise_;
    c.asyncRecvPacket(into.data(), into.size(), [promise](const boost::system::error_code& e, size_t n) {
      promise->set_value(Received{true, e, n});
    });
    future_ = promise_->get_future();
  }
  Received get(int ms = 10000) {
    if (future_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return {};
    return future_.get();
  }

 private:
  std::shared_ptr<std::promise<Received>> promise_ = std::make_shared<std::promise<Received>>();
  std::future<Received> future_;
};

class FallbackConnectionWebsocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (clients) clients->stop();
    test::ConfigurationAccess::resetToDefaults();
  }
  boost::shared_ptr<Ws> relayTo(const std::string& url,
                                const GatewayConnectionId& id = test::fbGwId()) {
    auto websocket = clients->createConnection(url);
    return websocket ? Ws::create(wsContext(url, id), websocket) : boost::shared_ptr<Ws>();
  }
  // A relay whose connect has been reported; `reports` holds what it heard.
  boost::shared_ptr<Ws> connectTo(const std::string& url, Reports& reports) {
    auto relay = relayTo(url);
    if (!relay) return relay;
    relay->asyncConnect(reports.handler());
    EXPECT_TRUE(reports.wait());
    return relay;
  }

  // A started gateway that lives as long as the test.
  WebsocketRelayGateway& gatewayWith(const RelayGateway::Options& options) {
    gateways.push_back(std::make_unique<WebsocketRelayGateway>(options, test::freePort(true)));
    EXPECT_TRUE(gateways.back()->started());
    return *gateways.back();
  }

  test::ScopedConfigurationLocated located;
  std::vector<std::unique_ptr<WebsocketRelayGateway>> gateways;
  const uint16_t port = test::freePort(true);
  boost::shared_ptr<WebsocketClientManager> clients = WebsocketClientManager::create();
};

TEST_F(FallbackConnectionWebsocketTest, AFreshRelayAnswersItsFixedValues) {
  auto relay = relayTo("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(relay);
  EXPECT_EQ("", relay->stateString());
  EXPECT_EQ("websocket", relay->name());
  EXPECT_EQ(TSI(), relay->tsi());
  EXPECT_FALSE(relay->isOpen());
  EXPECT_FALSE(relay->isClosed());
  EXPECT_FALSE(relay->close());
  EXPECT_EQ(Endpoint().toString(), relay->endpoint().toString());
  EXPECT_EQ(FB_INIT, relay->state());
}

TEST_F(FallbackConnectionWebsocketTest, HandshakeIsGwConnUOfTypeWebsocketAndCountsTwoMessages) {
  struct Case {
    uint8_t gatewayFlags;
    bool reliable;
  };
  for (const Case& c : {Case{0x03, true}, Case{0x02, false}}) {
    SCOPED_TRACE(int(c.gatewayFlags));
    RelayGateway::Options options;
    options.flags = c.gatewayFlags;
    WebsocketRelayGateway& gateway = gatewayWith(options);
    Reports connected;
    auto relay = connectTo(gateway.url(), connected);
    ASSERT_TRUE(relay);
    ASSERT_EQ(0, connected.last);
    EXPECT_FALSE(connected.inCaller);
    EXPECT_EQ(FB_DATA, relay->state());
    ASSERT_EQ(1u, gateway.requests().size());
    const Bytes request = gateway.requests()[0];
    Packet packet(gsl::span<uint8_t>(const_cast<uint8_t*>(request.data()), request.size()), Endpoint());
    EXPECT_EQ(Header::GW_CONN_U, packet.type());
    // The nonce closes the request: type, flags, TSI and the gateway id.
    ASSERT_GE(request.size(), 38u);
    EXPECT_EQ(test::gwConnUBody(TP_GW_CONN_U_TYPE_WEBSOCKET, 0x07),
              Bytes(request.end() - 38, request.end()));
    EXPECT_TRUE(relay->isOpen());
    EXPECT_TRUE(relay->isMicroTcpFallback());
    EXPECT_TRUE(relay->requiresKeepAlive());
    EXPECT_EQ(c.reliable, relay->isReliable());
    const ConnectionStats stats = relay->getConnectionStats();
    EXPECT_EQ(1u, stats.packetsSent);
    EXPECT_EQ(request.size(), stats.bytesSent);
    EXPECT_EQ(1u, stats.packetsReceived);
    EXPECT_EQ(RelayGateway(options).buildAnswer(request).size(), stats.bytesReceived);
    // Data then travels one packet per message.
    Bytes into(4000);
    PendingReceive echoed(*relay, into);
    const Bytes data(1500, 0x3C);
    Reports sent;
    relay->asyncSendPacket(data.data(), data.size(), sent.handler());
    ASSERT_TRUE(sent.wait());
    EXPECT_EQ(0, sent.last);
    const Received r = echoed.get();
    ASSERT_TRUE(r.done);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(data, Bytes(into.begin(), into.begin() + static_cast<long>(r.count)));
    EXPECT_TRUE(relay->stop());
  }
}

TEST_F(FallbackConnectionWebsocketTest, NothingListeningReportsSevenOnceAndTheRelayIsClosed) {
  Reports connected;
  auto relay = connectTo("ws://127.0.0.1:" + std::to_string(test::freePort()) + "/", connected);
  ASSERT_TRUE(relay);
  EXPECT_EQ(7, connected.last);
  EXPECT_EQ(FB_FAILED, relay->state());
  EXPECT_TRUE(test::waitUntil([&] { return relay->isClosed(); }, 5000));
  EXPECT_FALSE(relay->isOpen());
  // No second report arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1, connected.count);
}

TEST_F(FallbackConnectionWebsocketTest, BadAnswersFailTheHandshake) {
  struct Case {
    const char* what;
    std::function<Bytes(const Bytes&)> answer;
    int code;
  };
  RelayGateway builder({});
  const std::vector<Case> cases = {
      {"70000 bytes", [](const Bytes&) { return Bytes(70000, 0x17); }, 5},
      {"one byte past its header",
       [&builder](const Bytes& r) {
         Bytes a = builder.buildAnswer(r);
         a.push_back(0);
         return a;
       },
       4},
      {"another TSI", [](const Bytes&) {
         TSI other = test::fbTsi();
         other.co ^= 1;
         return test::nonceAnswer(Header::GW_CONN_U, test::gwConnUBody(1, 0x0B, other), other);
       },
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RelayGateway::Options options;
    options.answer = c.answer;
    Reports connected;
    auto relay = connectTo(gatewayWith(options).url(), connected);
    ASSERT_TRUE(relay);
    EXPECT_EQ(c.code, connected.last);
    EXPECT_EQ(FB_FAILED, relay->state());
    EXPECT_FALSE(relay->isOpen());
    relay->stop();
  }
}

TEST_F(FallbackConnectionWebsocketTest, SendDuringTheHandshakeGetsSevenAndStopEndsTheWait) {
  RelayGateway::Options options;
  options.answer = [](const Bytes&) { return Bytes(); };
  WebsocketRelayGateway gateway(options, port);
  ASSERT_TRUE(gateway.started());
  auto relay = relayTo(gateway.url());
  ASSERT_TRUE(relay);
  Reports connected;
  relay->asyncConnect(connected.handler());
  ASSERT_TRUE(test::waitUntil([&] { return gateway.requests().size() == 1; }, 10000));
  EXPECT_EQ(FB_HANDSHAKE, relay->state());
  const Bytes data(10, 1);
  Reports sent;
  relay->asyncSendPacket(data.data(), data.size(), sent.handler());
  ASSERT_TRUE(sent.wait());
  EXPECT_EQ(7, sent.last);
  EXPECT_FALSE(sent.inCaller);
  EXPECT_EQ(1u, relay->getConnectionStats().packetsSent);

  EXPECT_TRUE(relay->stop());
  ASSERT_TRUE(connected.wait());
  EXPECT_EQ(2, connected.last);
  EXPECT_EQ(FB_FAILED, relay->state());
  EXPECT_TRUE(relay->isClosed());
  EXPECT_EQ(0u, gateway.dataPackets());
}

TEST_F(FallbackConnectionWebsocketTest, StopOrAClosedWebsocketEndsTheDataPhase) {
  for (const bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "gateway gone");
    auto gateway = std::make_unique<WebsocketRelayGateway>(RelayGateway::Options(), test::freePort(true));
    ASSERT_TRUE(gateway->started());
    Reports connected;
    auto relay = connectTo(gateway->url(), connected);
    ASSERT_TRUE(relay);
    ASSERT_EQ(0, connected.last);
    Bytes into(100);
    PendingReceive waiting(*relay, into);
    if (byStop) {
      EXPECT_TRUE(relay->stop());
      EXPECT_EQ(FB_DATA, relay->state());
    } else {
      gateway.reset();
    }
    const Received r = waiting.get();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(2, r.error.value());
    EXPECT_TRUE(test::waitUntil([&] { return relay->isClosed(); }, 5000));
    EXPECT_FALSE(relay->isOpen());
    EXPECT_FALSE(relay->isReliable());
  }
}

// Python's websockets server echoes the request, which carries our own TSI and gateway id.
TEST_F(FallbackConnectionWebsocketTest, AnEchoingPythonServerServesAsGateway) {
  test::TempDir dir;
  test::WsPeer server(dir, "server");
  ASSERT_TRUE(server.startServer());
  const std::string url = server.url();
  ASSERT_NE("ws://127.0.0.1:0/", url);
  Reports connected;
  auto relay = connectTo(url, connected);
  ASSERT_TRUE(relay);
  ASSERT_EQ(0, connected.last);
  EXPECT_TRUE(relay->isOpen());
  Bytes into(100);
  PendingReceive echoed(*relay, into);
  const Bytes data = {0x00, 0x10, 0xFF};
  Reports sent;
  relay->asyncSendPacket(data.data(), data.size(), sent.handler());
  const Received r = echoed.get();
  ASSERT_TRUE(r.done);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(data, Bytes(into.begin(), into.begin() + static_cast<long>(r.count)));
  EXPECT_TRUE(relay->stop());
  EXPECT_TRUE(server.waitFor("close 1 1000 ok"));
}

class FallbackManagerWebsocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager.stop();
    test::ConfigurationAccess::resetToDefaults();
  }
  test::ScopedConfigurationLocated located;
  FallbackManager manager{"W", 1};
};

TEST_F(FallbackManagerWebsocketTest, RefusedUrlsAndAStoppedManagerGiveNoRelay) {
  test::ScopedCaptureLog log;
  EXPECT_FALSE(manager.createFallbackConnectionWebsocket(wsContext("not a url")));
  EXPECT_TRUE(log->waitFor(", address: not a url"));
  EXPECT_FALSE(manager.createFallbackConnectionWebsocket(wsContext("wss://127.0.0.1:1/")));
  EXPECT_TRUE(manager.createFallbackConnectionWebsocket(wsContext("ws://127.0.0.1:1/")));
  manager.stop();
  EXPECT_FALSE(manager.createFallbackConnectionWebsocket(wsContext("ws://127.0.0.1:1/")));
}

TEST_F(FallbackManagerWebsocketTest, PairedWebsocketRelaysCarryFramesUntilTheManagerStops) {
  RelayGateway::Options options;
  options.mode = RelayGateway::DataMode::Pair;
  WebsocketRelayGateway gateway(options, test::freePort(true));
  ASSERT_TRUE(gateway.started());
  auto clientRelay = manager.createFallbackConnectionWebsocket(wsContext(gateway.url()));
  auto serverRelay = manager.createFallbackConnectionWebsocket(wsContext(gateway.url()));
  ASSERT_TRUE(clientRelay && serverRelay);
  auto client = TransceiverFB::create("client", {clientRelay}, true);
  auto server = TransceiverFB::create("server", {serverRelay}, true);
  for (auto& t : {client, server}) {
    Reports connected;
    t->asyncConnect(connected.handler());
    ASSERT_TRUE(connected.wait());
    ASSERT_EQ(0, connected.last);
    EXPECT_EQ(TransceiverFB::CONNECTED, t->state());
    EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, t->connType());
  }
  const auto packet = [](uint16_t sequence, size_t size) {
    auto p = std::make_shared<Packet>(2, Header::DATA, test::fbTsi(), sequence, 0);
    const Bytes body(size, static_cast<uint8_t>(sequence));
    EXPECT_TRUE(p->insertPayload(std::make_shared<PayloadNonce>(body.size(), body.data())));
    EXPECT_TRUE(p->encode());
    return p;
  };
  Bytes into(4000);
  struct Leg {
    std::shared_ptr<TransceiverFB> from, to;
    uint16_t sequence;
  };
  for (const Leg& leg : {Leg{client, server, 1}, Leg{server, client, 2}}) {
    auto promise = std::make_shared<std::promise<Received>>();
    leg.to->asyncRecvPacket(into.data(), into.size(), [promise](const boost::system::error_code& e, size_t n) {
      promise->set_value(Received{true, e, n});
    });
    ASSERT_EQ(0, leg.from->trSendPacket(packet(leg.sequence, 100 * leg.sequence)));
    auto f = promise->get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    const Received r = f.get();
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(packet(leg.sequence, 100 * leg.sequence)->getEncodedBuffer()->toVector(),
              Bytes(into.begin(), into.begin() + static_cast<long>(r.count)));
  }
  // The manager's stop closes both websockets: waiting receives end, the relays report closed.
  auto promise = std::make_shared<std::promise<Received>>();
  client->asyncRecvPacket(into.data(), into.size(), [promise](const boost::system::error_code& e, size_t n) {
    promise->set_value(Received{true, e, n});
  });
  manager.stop();
  auto f = promise->get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(f.get().error);
  EXPECT_TRUE(clientRelay->isClosed());
  EXPECT_TRUE(serverRelay->isClosed());
  EXPECT_FALSE(clientRelay->isOpen());
  // A dead relay takes no more sends.
  EXPECT_EQ(2, server->trSendPacket(packet(3, 10)));
}

TEST_F(FallbackManagerWebsocketTest, DestroyingAManagerWithoutStopEndsItsWebsocketRelays) {
  WebsocketRelayGateway gateway(RelayGateway::Options(), test::freePort(true));
  ASSERT_TRUE(gateway.started());
  auto manager = std::make_unique<FallbackManager>("D", 1);
  auto relay = manager->createFallbackConnectionWebsocket(wsContext(gateway.url()));
  ASSERT_TRUE(relay);
  Reports connected;
  relay->asyncConnect(connected.handler());
  ASSERT_TRUE(connected.wait());
  ASSERT_EQ(0, connected.last);
  Bytes into(100);
  PendingReceive waiting(*relay, into);
  manager.reset();
  const Received r = waiting.get();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(2, r.error.value());
  EXPECT_TRUE(relay->isClosed());
}

TEST(FallbackConnectionWebsocketStates, TransitionTable) {
  test::expectTransitionTable<int>(
      &Ws::transitionAllowed,
      {{FB_INIT, "FB_INIT"}, {FB_CONNECTING, "FB_CONNECTING"}, {FB_HANDSHAKE, "FB_HANDSHAKE"}, {FB_DATA, "FB_DATA"},
       {FB_CLOSED, "FB_CLOSED"}, {FB_FAILED, "FB_FAILED"}},
      {{FB_INIT, "asyncConnect", FB_CONNECTING},
       {FB_CONNECTING, "websocket open", FB_HANDSHAKE},
       {FB_CONNECTING, "websocket failed", FB_FAILED},
       {FB_HANDSHAKE, "answer verified", FB_DATA},
       {FB_HANDSHAKE, "a step failed, or the relay was stopped", FB_FAILED}});
}

TEST_F(FallbackConnectionWebsocketTest, StoppedWhileTheAnswerIsOnItsWayNeverOpens) {
  // The gateway answers after the relay was stopped: whatever reaches the relay then, its connect
  // fails and it is never open.
  boost::shared_ptr<Ws> relay;
  std::mutex relayMutex;
  RelayGateway gatewayForAnswers({});
  RelayGateway::Options options;
  options.answer = [&](const Bytes& request) {
    std::lock_guard<std::mutex> lock(relayMutex);
    if (relay) (void)relay->stop();
    return gatewayForAnswers.buildAnswer(request);
  };
  WebsocketRelayGateway& gateway = gatewayWith(options);
  {
    std::lock_guard<std::mutex> lock(relayMutex);
    relay = relayTo(gateway.url());
  }
  ASSERT_TRUE(relay);
  Reports connected;
  relay->asyncConnect(connected.handler());
  ASSERT_TRUE(connected.wait());
  EXPECT_NE(0, connected.last);
  EXPECT_FALSE(relay->isOpen());
  EXPECT_EQ(FB_FAILED, relay->state());
  EXPECT_TRUE(relay->isClosed());

  Reports late;
  relay->asyncConnect(late.handler());
  ASSERT_TRUE(late.wait());
  EXPECT_EQ(2, late.last) << "a stopped relay connects no more";
}

}  // namespace
}  // namespace trelk

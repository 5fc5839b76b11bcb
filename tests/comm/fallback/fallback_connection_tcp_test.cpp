#include "comm/fallback/fallback_connection_tcp.h"

#include <chrono>
#include <future>
#include <sstream>
#include <gtest/gtest.h>

#include "comm/fallback/fallback_connection_cache.h"
#include "comm/fallback/fallback_manager.h"
#include "support/fallback_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/relay_gateway.h"
#include "support/transition_table.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace {

using test::Bytes;
using test::RelayGateway;
using tcp = boost::asio::ip::tcp;

// Runs the connect and waits for its one handler call.
struct ConnectResult {
  boost::system::error_code error;
  int calls = 0;
};

ConnectResult connectAndWait(const FallbackConnectionPtr& connection) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  connection->asyncConnect([calls, promise](const boost::system::error_code& e) {
    if (++*calls == 1) promise->set_value(e);
  });
  auto f = promise->get_future();
  EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  ConnectResult r;
  r.error = f.get();
  // A second call would come from the same completion chain; give it no chance to hide.
  r.calls = calls->load();
  return r;
}

bool registered(const FallbackConnection* connection) {
  struct Finder : FallbackConnectionCacheVisitorI {
    const FallbackConnection* wanted = nullptr;
    bool found = false;
    bool visit(const FallbackConnection* c) override {
      found = found || c == wanted;
      return true;
    }
  } finder;
  finder.wanted = connection;
  EXPECT_TRUE(FallbackConnectionsEnumerate(&finder));
  return finder.found;
}

class FallbackConnectionTcpTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager_.stop();
    test::ConfigurationAccess::resetToDefaults();
  }
  FallbackConnectionPtr relayTo(const tcp::endpoint& endpoint) {
    context_ = test::plainContext(endpoint);
    return manager_.createFallbackConnectionTCP(context_);
  }
  size_t held() const { return manager_.connectionManager()->size(); }

  test::ScopedConfigurationLocated located_;
  FallbackManager manager_{"T", 1};
  FallbackConnectionContext::Ptr context_;
};

TEST_F(FallbackConnectionTcpTest, FreshConnection) {
  RelayGateway gateway({});
  auto relay = relayTo(gateway.endpoint());
  ASSERT_TRUE(relay);
  EXPECT_EQ("FB_INIT", relay->stateString());
  EXPECT_FALSE(relay->isOpen());
  EXPECT_FALSE(relay->isClosed());
  EXPECT_EQ("", relay->name());
  EXPECT_EQ(test::fbTsi(), relay->tsi());
  EXPECT_TRUE(registered(relay.get()));
  EXPECT_EQ(1u, held());
  const FallbackConnection* address = relay.get();
  manager_.stop();
  relay.reset();
  EXPECT_FALSE(registered(address));
}

TEST_F(FallbackConnectionTcpTest, UnsetEndpointGivesNoRelay) {
  EXPECT_FALSE(relayTo(tcp::endpoint(boost::asio::ip::address_v4::any(), 0)));
  EXPECT_FALSE(manager_.createFallbackConnectionTCP(nullptr));
}

TEST_F(FallbackConnectionTcpTest, EchoedHandshakeOpensTheDataPhase) {
  for (uint8_t flags : {uint8_t(0x03), uint8_t(0x02)}) {
    SCOPED_TRACE(int(flags));
    RelayGateway::Options options;
    options.flags = flags;
    RelayGateway gateway(options);
    auto relay = relayTo(gateway.endpoint());
    const ConnectResult r = connectAndWait(relay);
    EXPECT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ("FB_DATA", relay->stateString());
    EXPECT_TRUE(relay->isOpen());
    EXPECT_TRUE(relay->isMicroTcpFallback());
    EXPECT_EQ((flags & 1) != 0, relay->isReliable());
    EXPECT_EQ(7, context_->relayFlags.load());
    EXPECT_EQ(flags | 0x08, context_->remoteFbFlags.load());
    ASSERT_EQ(1u, gateway.requests().size());
    const Bytes request = gateway.requests()[0];
    ASSERT_EQ(66u, request.size());
    EXPECT_EQ(23, request[8]);
    EXPECT_EQ(0x80, request[11]);
    const ConnectionStats stats = relay->getConnectionStats();
    EXPECT_EQ(1u, stats.packetsSent);
    EXPECT_EQ(66u, stats.bytesSent);
    EXPECT_EQ(1u, stats.packetsReceived);
    relay->stop();
  }
}

Bytes withFlippedByte(Bytes b, size_t at) {
  b[at] ^= 1;
  return b;
}

TEST_F(FallbackConnectionTcpTest, RefusedAnswersCloseTheRelay) {
  // Answer builders, from the request.
  const struct {
    const char* what;
    std::function<Bytes(const Bytes&)> answer;
    int code;
  } cases[] = {
      {"server part + 1", [](const Bytes& q) { return withFlippedByte(q, 24 + 4 + 2 + 7); }, 9},
      {"last gwId byte", [](const Bytes& q) { return withFlippedByte(q, q.size() - 1); }, 9},
      {"37-byte nonce",
       [](const Bytes&) {
         Bytes body = test::gwConnUBody(0, 0x0B);
         body.pop_back();
         return test::nonceAnswer(Header::GW_CONN_U, body);
       },
       9},
      {"type 22", [](const Bytes&) { return test::nonceAnswer(Header::DATA, test::gwConnUBody(0, 3)); },
       9},
      {"the other form", [](const Bytes&) { return test::nonceAnswer(Header::GW_CONN, Bytes(36, 0)); },
       9},
      {"header length unlike the bytes",
       [](const Bytes&) {
         Bytes b = test::nonceAnswer(Header::GW_CONN_U, test::gwConnUBody(0, 3));
         b.resize(16);
         b[14] = 0;
         b[15] = 16;  // the controller flag announces 8 more header bytes than there are
         return b;
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayGateway::Options options;
    options.answer = c.answer;
    RelayGateway gateway(options);
    auto relay = relayTo(gateway.endpoint());
    const ConnectResult r = connectAndWait(relay);
    EXPECT_EQ(c.code, r.error.value());
    EXPECT_EQ(&TrelkErrorCategoryContainer::category(), &r.error.category());
    EXPECT_EQ("FB_CLOSED", relay->stateString());
    EXPECT_EQ(0u, held());
    EXPECT_EQ(0, context_->remoteFbFlags.load());
    EXPECT_FALSE(relay->isMicroTcpFallback());
  }
}

TEST_F(FallbackConnectionTcpTest, AnswerInChunksIsReadWhole) {
  RelayGateway::Options options;
  options.chunk = 5;
  RelayGateway gateway(options);
  auto relay = relayTo(gateway.endpoint());
  EXPECT_FALSE(connectAndWait(relay).error);
  EXPECT_TRUE(relay->isOpen());
}

TEST_F(FallbackConnectionTcpTest, ClosedGatewayPortStopsTheRelay) {
  tcp::endpoint closed;
  {
    boost::asio::io_service io;
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint();
  }
  test::ScopedCaptureLog log;
  auto relay = relayTo(closed);
  const ConnectResult r = connectAndWait(relay);
  EXPECT_EQ(boost::asio::error::connection_refused, r.error);
  EXPECT_EQ(1, r.calls);
  EXPECT_TRUE(log->waitFor(" async_connect failed: "));
  EXPECT_EQ("FB_CLOSED", relay->stateString());
  EXPECT_EQ(0u, held());
  EXPECT_TRUE(registered(relay.get()));
}

class EncryptedRelayTest : public FallbackConnectionTcpTest {
 protected:
  static void SetUpTestSuite() { keys_ = std::make_unique<test::RelayKeys>(); }
  static void TearDownTestSuite() { keys_.reset(); }
  static std::unique_ptr<test::RelayKeys> keys_;
};
std::unique_ptr<test::RelayKeys> EncryptedRelayTest::keys_;

TEST_F(EncryptedRelayTest, GatewayChecksTheSignatureAndAnswersSealed) {
  RelayGateway::Options options;
  options.crypto = keys_->gatewayContext();
  RelayGateway gateway(options);
  auto relay = relayTo(gateway.endpoint());
  context_->encrypted = true;
  context_->cryptoContext = keys_->clientContext();
  const ConnectResult r = connectAndWait(relay);
  EXPECT_FALSE(r.error) << r.error.message();
  ASSERT_EQ(1u, gateway.encryptedChecks().size());
  EXPECT_TRUE(gateway.encryptedChecks()[0]);
  EXPECT_TRUE(relay->isOpen());
  EXPECT_FALSE(relay->isReliable());
  EXPECT_TRUE(relay->requiresKeepAlive());
  EXPECT_FALSE(relay->isMicroTcpFallback());
}

TEST_F(EncryptedRelayTest, SignedAnswerIsRefused) {
  RelayGateway::Options options;
  options.crypto = keys_->gatewayContext();
  options.answerCode = CryptoContext::SIGN_W_PRIVATE_PKCS1;
  RelayGateway gateway(options);
  auto relay = relayTo(gateway.endpoint());
  context_->encrypted = true;
  context_->cryptoContext = keys_->clientContext();
  test::ScopedCaptureLog log;
  EXPECT_EQ(9, connectAndWait(relay).error.value());
  EXPECT_TRUE(log->waitFor(" Crypto payload not valid (1)"));
}

TEST_F(EncryptedRelayTest, NoLocalCertificateFailsTheBuild) {
  RelayGateway gateway({});
  auto relay = relayTo(gateway.endpoint());
  context_->encrypted = true;
  context_->cryptoContext = CryptoContext::create();
  test::ScopedCaptureLog log;
  EXPECT_EQ(8, connectAndWait(relay).error.value());
  EXPECT_TRUE(log->waitFor(" No local certificate"));
  EXPECT_TRUE(log->waitFor(" cannot make fallback handshake packet."));
  EXPECT_EQ("FB_CLOSED", relay->stateString());
  EXPECT_EQ(0u, held());
}

TEST_F(FallbackConnectionTcpTest, SecondSendWhileOneIsOutstandingGetsError6) {
  RelayGateway::Options options;
  options.mode = RelayGateway::DataMode::Silent;
  RelayGateway gateway(options);
  auto relay = relayTo(gateway.endpoint());
  ASSERT_FALSE(connectAndWait(relay).error);
  // The gateway stops reading: once the socket buffers are full a send stays outstanding.
  gateway.pauseReading(true);
  const Bytes packet = test::nonceAnswer(Header::DATA, Bytes(60000, 1));
  size_t completed = 0;
  std::future<boost::system::error_code> f1;
  for (;;) {
    ASSERT_LT(completed, 2000u) << "every send completed against a gateway that reads nothing";
    auto first = std::make_shared<std::promise<boost::system::error_code>>();
    f1 = first->get_future();
    relay->asyncSendPacket(packet.data(), packet.size(),
                           [first](const boost::system::error_code& e) { first->set_value(e); });
    if (f1.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready) break;
    ASSERT_FALSE(f1.get());
    ++completed;
  }
  std::promise<boost::system::error_code> second, third;
  relay->asyncSendPacket(packet.data(), packet.size(),
                         [&](const boost::system::error_code& e) { second.set_value(e); });
  auto f2 = second.get_future();
  ASSERT_EQ(std::future_status::ready, f2.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(6, f2.get().value());
  gateway.pauseReading(false);
  ASSERT_EQ(std::future_status::ready, f1.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(f1.get());
  relay->asyncSendPacket(packet.data(), packet.size(),
                         [&](const boost::system::error_code& e) { third.set_value(e); });
  auto f3 = third.get_future();
  ASSERT_EQ(std::future_status::ready, f3.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(f3.get());
  // The refused one never went out.
  EXPECT_TRUE(test::waitUntil([&] { return gateway.dataPackets() == completed + 2; }, 5000))
      << gateway.dataPackets() << " of " << completed + 2;
}

TEST_F(FallbackConnectionTcpTest, StopTwiceClosesOnce) {
  RelayGateway gateway({});
  auto relay = relayTo(gateway.endpoint());
  ASSERT_FALSE(connectAndWait(relay).error);
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::FALLBACK, LogMask::INFO, __FILE__, __LINE__);
  EXPECT_TRUE(relay->stop());
  EXPECT_TRUE(relay->stop());
  EXPECT_TRUE(log->waitFor(" FB CLOSED: sent=66, received=66"));
  EXPECT_EQ(1u, log->count(" FB CLOSED: sent="));
  EXPECT_TRUE(relay->isClosed());
}

TEST_F(FallbackConnectionTcpTest, RegistryDumpsShowTheRelay) {
  RelayGateway gateway({});
  auto relay = relayTo(gateway.endpoint());
  ASSERT_FALSE(connectAndWait(relay).error);
  const Json::Value all = FallbackConnectionCacheAsJson();
  bool found = false;
  for (const Json::Value& entry : all) {
    if (entry["remote"].asString() != relay->endpoint().toString()) continue;
    found = true;
    EXPECT_EQ("TCP", entry["type"].asString());
    EXPECT_EQ("", entry["name"].asString());
    EXPECT_EQ("FB_DATA", entry["state"].asString());
    EXPECT_EQ(1u, entry["numread"].asUInt());
    EXPECT_EQ(66u, entry["writebytes"].asUInt());
    EXPECT_EQ("(16909060.84281096.651345242494996240)", entry["tsi"].asString());
  }
  EXPECT_TRUE(found);
  std::ostringstream compact;
  compact << FallbackConnectionCachePrint{true};
  EXPECT_NE(std::string::npos, compact.str().find(";TCP;1;66;1;66;"));
}

TEST(FallbackConnectionTcpStates, TransitionTable) {
  test::expectTransitionTable<int>(
      &FallbackConnectionTCP::transitionAllowed,
      {{FB_INIT, "FB_INIT"}, {FB_CONNECTING, "FB_CONNECTING"}, {FB_HANDSHAKE, "FB_HANDSHAKE"}, {FB_DATA, "FB_DATA"},
       {FB_CLOSED, "FB_CLOSED"}},
      {{FB_INIT, "asyncConnect", FB_CONNECTING},
       {FB_CONNECTING, "TCP connected", FB_HANDSHAKE},
       {FB_HANDSHAKE, "answer verified", FB_DATA},
       {FB_INIT, "close", FB_CLOSED},
       {FB_CONNECTING, "close", FB_CLOSED},
       {FB_HANDSHAKE, "close (a stop during the handshake: stays closed)", FB_CLOSED},
       {FB_DATA, "close", FB_CLOSED}});
}

// The relay's io service runs on the test's thread, one handler at a time, so the stop can be
// placed exactly: after the gateway's answer has been read, before its completion has run.
class FallbackConnectionTcpStepTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  // Runs one handler; false when none came within the wait.
  bool runOne() {
    if (io_->stopped()) io_->restart();
    return io_->run_one_for(std::chrono::seconds(5)) == 1;
  }

  test::ScopedConfigurationLocated located_;
  std::shared_ptr<TrelkIoService> io_ = std::make_shared<TrelkIoService>("relay_steps");
};

TEST_F(FallbackConnectionTcpStepTest, StoppedAfterTheAnswerWasReadStaysClosedAndTheConnectFails) {
  RelayGateway gateway({});
  auto relay = FallbackConnectionTCP::create(io_, test::plainContext(gateway.endpoint()), nullptr);
  ASSERT_TRUE(relay);
  std::vector<boost::system::error_code> reports;
  relay->asyncConnect([&](const boost::system::error_code& e) { reports.push_back(e); });
  // The TCP connect completes and the handshake write starts.
  for (int i = 0; i < 10 && relay->state() != FB_HANDSHAKE; ++i) ASSERT_TRUE(runOne());
  ASSERT_EQ(FB_HANDSHAKE, relay->state());
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto records = gateway.records();
        return !records.empty() && records[0].packetsOut >= 1;
      },
      5000));
  // The write's completion starts the read, which finds the whole answer there and queues its
  // completion.
  ASSERT_TRUE(runOne());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(relay->stop());
  EXPECT_EQ(FB_CLOSED, relay->state());
  for (int i = 0; i < 10 && reports.empty(); ++i) ASSERT_TRUE(runOne());
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(trelkError(TrelkErrc::kStopped), reports[0]);
  EXPECT_EQ(FB_CLOSED, relay->state());
  EXPECT_FALSE(relay->isOpen());
  EXPECT_TRUE(relay->isClosed());
}

TEST_F(FallbackConnectionTcpStepTest, AConnectAfterTheStopIsRefusedWithStopped) {
  RelayGateway gateway({});
  auto relay = FallbackConnectionTCP::create(io_, test::plainContext(gateway.endpoint()), nullptr);
  ASSERT_TRUE(relay);
  EXPECT_TRUE(relay->stop());
  std::vector<boost::system::error_code> reports;
  relay->asyncConnect([&](const boost::system::error_code& e) { reports.push_back(e); });
  EXPECT_TRUE(reports.empty()) << "posted, never inside the call";
  ASSERT_TRUE(runOne());
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(trelkError(TrelkErrc::kStopped), reports[0]);
  EXPECT_EQ(FB_CLOSED, relay->state());
  EXPECT_EQ(0u, gateway.accepted());
}

}  // namespace
}  // namespace trelk

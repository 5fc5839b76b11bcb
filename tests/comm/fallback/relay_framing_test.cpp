// Packet framings whose only carrier is a relay, client and server role joined by a pairing
// gateway: over TCP relays and over websocket relays.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "comm/fallback/fallback_connection_cache.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "support/ws_test_util.h"
#include "support/fallback_test_util.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/relay_gateway.h"
#include "support/thread_registry.h"
#include "support/websocket_relay_gateway.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::Bytes;
using test::RelayGateway;
using test::WebsocketRelayGateway;

// Sized once: GCC's optimiser warns falsely about growing a three-byte vector by insert.
Bytes answerOf(const Bytes& request) {
  static const char kPrefix[] = "re:";
  Bytes reply(3 + request.size());
  std::copy(kPrefix, kPrefix + 3, reply.begin());
  std::copy(request.begin(), request.end(), reply.begin() + 3);
  return reply;
}

// One request from `from`, answered by the responder on the other end.
void expectExchange(PacketFraming& from, const std::string& text) {
  uint8_t buffer[1500];
  std::copy(text.begin(), text.end(), buffer);
  size_t received = 0;
  EXPECT_EQ(Framing::SUCCESS, from.sendRecv(buffer, sizeof buffer, text.size(), received, 10000, 300));
  EXPECT_EQ("re:" + text, std::string(buffer, buffer + received));
}

class RelayFramingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& f : {client_, server_}) {
      if (f) (void)f->framingClose();
    }
    client_.reset();
    server_.reset();
    relays_.clear();
    manager_.stop();
    test::ConfigurationAccess::resetToDefaults();
  }
  // A client-role and a server-role framing, each with one relay as its only carrier; true once
  // both have chosen it.
  bool openPair(const FallbackConnectionPtr& clientRelay, const FallbackConnectionPtr& serverRelay) {
    if (!clientRelay || !serverRelay) return false;
    relays_ = {clientRelay, serverRelay};
    client_ = framingOver(true, clientRelay);
    server_ = framingOver(false, serverRelay);
    return test::waitUntil([&] { return chosen(*client_) && chosen(*server_); }, 10000);
  }
  std::shared_ptr<PacketFraming> framingOver(bool clientRole, const FallbackConnectionPtr& relay) {
    const char* name = clientRole ? "client" : "server";
    return PacketFraming::create(name, clientRole, test::mirroredCrypto(clientRole), nullptr,
                                 TransceiverFB::create(name, {relay}, true), nullptr);
  }
  static bool chosen(const PacketFraming& f) { return f.state() == PacketFraming::State::DATA; }
  // For a failed open: where each side's relay and framing stand.
  std::string pairState() const {
    std::string text;
    for (size_t i = 0; i < relays_.size(); ++i) {
      const auto& framing = i == 0 ? client_ : server_;
      text += std::string(i == 0 ? "client" : ", server") + " relay " + relays_[i]->stateString() + " framing " +
              std::to_string(framing ? static_cast<int>(framing->state()) : -1);
    }
    return text;
  }

  test::ScopedConfigurationLocated located_;
  FallbackManager manager_{"E", 1};
  std::shared_ptr<PacketFraming> client_;
  std::shared_ptr<PacketFraming> server_;
  std::vector<FallbackConnectionPtr> relays_;
};

TEST_F(RelayFramingTest, TcpRelaysCarryAnExchangeAndOpenWithUdtOk) {
  RelayGateway::Options options;
  options.mode = RelayGateway::DataMode::Pair;
  RelayGateway gateway(options);
  const auto context = [&](FallbackPeerType role) {
    return FallbackConnectionContext::createTcpContext(test::fbTsi(), test::fbGwId(), gateway.endpoint(), role,
                                                       nullptr);
  };
  auto clientRelay = manager_.createFallbackConnectionTCP(context(FALLBACK_PEER_CLIENT));
  ASSERT_TRUE(openPair(clientRelay, manager_.createFallbackConnectionTCP(context(FALLBACK_PEER_SERVER))))
      << pairState() << ", gateway accepted " << gateway.accepted() << ", requests " << gateway.requests().size();
  EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, client_->framingType());
  EXPECT_TRUE(client_->isReliable());
  EXPECT_TRUE(server_->isReliable());

  {
    test::FramingResponder responder(server_, answerOf);
    expectExchange(*client_, "ping");
    expectExchange(*client_, std::string(1200, 'x'));
  }

  // Each relay's first packet after its handshake is the framing's UDT_OK on the control tag.
  const auto records = gateway.records();
  ASSERT_EQ(2u, records.size());
  for (const auto& record : records) {
    // The role bit among the request's relay flags tells whose relay it is.
    ASSERT_GE(record.request.size(), 38u);
    const bool fromClient = (record.request.end()[-37] & GW_CONN_U_CLIENT) != 0;
    SCOPED_TRACE(fromClient ? "client" : "server");
    ASSERT_FALSE(record.data.empty());
    const test::Opened first = test::openDatagram(record.data.front(), fromClient);
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(PacketFraming::kControlTag, first.tag);
    EXPECT_EQ((Bytes{0, 0, 0, PacketFraming::UDT_OK}), first.data);
  }

  // The registry shows both relays with what the gateway counted of them: each relay's writes
  // are the gateway's reads and the other way round.
  typedef std::vector<std::pair<unsigned, unsigned>> Counts;
  const auto dumpAgrees = [&] {
    Counts shown, counted;
    for (const Json::Value& entry : FallbackConnectionCacheAsJson()) {
      if (entry["remote"].asString() != Endpoint(gateway.endpoint()).toString()) continue;
      if (entry["type"].asString() != "TCP") continue;
      shown.emplace_back(entry["numwrite"].asUInt(), entry["numread"].asUInt());
    }
    for (const auto& record : gateway.records()) {
      counted.emplace_back(static_cast<unsigned>(record.packetsIn), static_cast<unsigned>(record.packetsOut));
    }
    std::sort(shown.begin(), shown.end());
    std::sort(counted.begin(), counted.end());
    return shown == counted;
  };
  EXPECT_TRUE(test::waitUntil(dumpAgrees, 5000)) << FallbackConnectionCacheAsJson().toStyledString();
}

TEST_F(RelayFramingTest, WebsocketRelaysCarryAnExchangeUntilTheManagerStops) {
  RelayGateway::Options options;
  options.mode = RelayGateway::DataMode::Pair;
  WebsocketRelayGateway gateway(options, test::freePort(true));
  ASSERT_TRUE(gateway.started());
  const auto context = [&](FallbackPeerType role) {
    return FallbackConnectionContext::createUnencryptedWebsocketContext(test::fbTsi(), test::fbGwId(), gateway.url(),
                                                                       role, nullptr);
  };
  auto clientRelay = manager_.createFallbackConnectionWebsocket(context(FALLBACK_PEER_CLIENT));
  ASSERT_TRUE(openPair(clientRelay, manager_.createFallbackConnectionWebsocket(context(FALLBACK_PEER_SERVER))))
      << pairState() << ", gateway accepted " << gateway.accepted() << ", requests " << gateway.requests().size();
  EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, client_->framingType());

  {
    test::FramingResponder responder(server_, answerOf);
    expectExchange(*client_, "ping");
  }
  EXPECT_EQ(2u, gateway.requests().size());

  // The relay manager's stop closes both websockets: both framings end, and so does an exchange.
  manager_.stop();
  EXPECT_TRUE(test::waitUntil([&] { return client_->state() == PacketFraming::State::CLOSED; }, 5000));
  EXPECT_TRUE(test::waitUntil([&] { return server_->state() == PacketFraming::State::CLOSED; }, 5000));
  EXPECT_TRUE(clientRelay->isClosed());
  uint8_t buffer[100] = {1};
  size_t received = 0;
  EXPECT_NE(Framing::SUCCESS, client_->sendRecv(buffer, sizeof buffer, 1, received, 1000, 300));
  EXPECT_EQ(0u, received);
}

}  // namespace
}  // namespace trelk

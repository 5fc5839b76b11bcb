// Covers app/clientpeer/client_peer_connect_automata.cpp (the remote result: relays, data-phase
// crypto, the NAT analysis' IPX data, the basestation authentication) against the loopback
// basestation.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/fallback/fallback_connection_tcp.h"
#include "comm/fallback/fallback_connection_websocket.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/header.h"
#include "remote_connect_rig.h"
#include "support/client_peer_access.h"
#include "support/free_port.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "support/websocket_relay_gateway.h"
#include "util/buffer.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_server_process.h"

namespace trelk::test {
namespace {

using Bytes = LoopbackBasestation::Bytes;

// The type and relay flags of a GW_CONN_U request: the two bytes before the TSI in its body.
struct RelayRequest {
  // Stays 0 when the request has 8 bytes or fewer, so a truncated request matches neither expected
  // relay type.
  uint8_t packetType = 0;
  // Wider than the byte it is read from, so that -1 can mean "not found" without clashing with a
  // real value from 0 to 255. The flags work the same way.
  int connectionType = -1;
  int flags = -1;
};

// Finds the two fields by content instead of by a fixed offset: it serialises the TSI in the order
// cp, sp, co, searches the request for those bytes, and steps back from the match. If there is no
// match the type byte is still returned, with the other two fields left at -1.
RelayRequest readRelayRequest(const Bytes& request, const TSI& tsi) {
  RelayRequest out;
  if (request.size() > 8) out.packetType = request[8];
  OBufferOwner pattern(16);
  EXPECT_TRUE(pattern.write(tsi.cp) && pattern.write(tsi.sp) && pattern.write(tsi.co));
  const Bytes needle = pattern.toVector();
  // The search starts at byte 24, so an earlier occurrence of the TSI is passed over. The min
  // keeps the start inside a shorter request, where the range is empty and the result is end().
  const auto at = std::search(request.begin() + std::min<size_t>(request.size(), 24), request.end(), needle.begin(),
                              needle.end());
  // A match must start at byte 26 or later, so that the two bytes read before it also lie at or
  // after byte 24. For a match at 30, the connection type is byte 28 and the flags are byte 29.
  if (at != request.end() && at - request.begin() >= 26) {
    out.connectionType = *(at - 2);
    out.flags = *(at - 1);
  }
  return out;
}

// One row of the relay table. The two bit10 fields set the same capability bit in the
// basestation's first answer and in its connect answer, so a row can make the two disagree; the
// settings and the gateway then take relays away.
struct RelayCase {
  const char* name;
  bool bit10First;
  bool bit10Proven;
  bool disableTcp;
  bool disableWebsocket;
  bool keepAlive;
  bool gateway;
  // Expected: the TCP relay's request type (0: no TCP relay) and flags; the websocket relay.
  uint8_t tcpType;
  // Compared only when tcpType is GW_CONN_U; rows with another type hold -1 here.
  int tcpFlags;
  bool websocket;
};

class RelayTest : public RemoteConnectFixture, public ::testing::WithParamInterface<RelayCase> {};

// Runs one connect per row, checks which relays the report holds, then makes each relay connect to
// a local gateway so that its request can be read off the wire.
TEST_P(RelayTest, TheRelaysFollowTheProvenAnswerAndTheSettings) {
  const RelayCase c = GetParam();
  inNamespace([this, c] {
    // Only the "off" rows write the key; the others rely on keep-alive being enabled by default.
    if (!c.keepAlive) setKey(configkey::enableTcpRelayKeepAlive, "0");
    RelayGateway::Options silent;
    // An empty answer is enough for both gateways, because the test reads only the requests that
    // reach them.
    silent.answer = [](const Bytes&) { return Bytes(); };
    RelayGateway tcpGateway(silent);
    WebsocketRelayGateway wsGateway(silent, freePort(true));
    ASSERT_TRUE(wsGateway.started());

    auto options = basestation();
    // The two capability lists differ in bit 10 at most. The row Bit10OnlyUnproven sets it in the
    // first answer alone and expects the plain GW_CONN request and no websocket relay, as if the
    // bit were absent.
    options.firstCapability = c.bit10First ? bits({0, 1, 3, 10}) : bits({0, 1, 3});
    options.connectCapability = c.bit10Proven ? bits({0, 1, 3, 10}) : bits({0, 1, 3});
    if (c.gateway) options.gateway = tcpGateway.endpoint();
    options.gatewayWebsocketUrl = wsGateway.url();
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    settings.disableTcpFallback = c.disableTcp;
    settings.disableWebsocketFallback = c.disableWebsocket;
    const Attempt a = startAttempt(kDevice, settings, 500, 6);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    ASSERT_EQ(0, report->status);
    // The relay requests are searched for this TSI, so it has to come from the context of the same
    // report.
    const TSI tsi = boost::dynamic_pointer_cast<FacadeContextCP_SP>(report->context)->tsi;

    boost::shared_ptr<FallbackConnection> tcp;
    boost::shared_ptr<FallbackConnection> ws;
    // The set holds base pointers, so the kind of each relay is told by its dynamic type. A second
    // relay of one kind would overwrite the first here; the size check after the loop is what
    // catches it.
    for (const auto& relay : report->fallbackConnections) {
      if (boost::dynamic_pointer_cast<FallbackConnectionTCP>(relay)) tcp = relay;
      if (boost::dynamic_pointer_cast<FallbackConnectionWebsocket>(relay)) ws = relay;
    }
    EXPECT_EQ((c.tcpType != 0 ? 1u : 0u) + (c.websocket ? 1u : 0u), report->fallbackConnections.size());
    ASSERT_EQ(c.tcpType != 0, static_cast<bool>(tcp));
    ASSERT_EQ(c.websocket, static_cast<bool>(ws));
    if (tcp) {
      // The outcome of the connect is ignored. The wait is for the request to arrive at the
      // gateway, which happens on other threads.
      tcp->asyncConnect([](const boost::system::error_code&) {});
      ASSERT_TRUE(waitUntil([&] { return !tcpGateway.requests().empty(); }));
      const RelayRequest r = readRelayRequest(tcpGateway.requests().front(), tsi);
      EXPECT_EQ(c.tcpType, r.packetType);
      if (c.tcpType == Header::GW_CONN_U) {
        EXPECT_EQ(0, r.connectionType);
        // Keep-alive is the flag worth 2: with it the row expects 7 (4 + 2 + 1), and KeepAliveOff
        // expects 5 (4 + 1).
        EXPECT_EQ(c.tcpFlags, r.flags);
      }
    }
    if (ws) {
      ws->asyncConnect([](const boost::system::error_code&) {});
      ASSERT_TRUE(waitUntil([&] { return !wsGateway.requests().empty(); }));
      const RelayRequest r = readRelayRequest(wsGateway.requests().front(), tsi);
      EXPECT_EQ(Header::GW_CONN_U, r.packetType);
      // Type 1 marks the websocket relay, where the TCP relay sends 0.
      EXPECT_EQ(1, r.connectionType);
      // KeepAliveOff expects this value too: that setting changes the flags of the TCP relay only.
      EXPECT_EQ(3 | 4, r.flags);  // reliable, keep-alive, and the client's role bit
    }
    // Closes the relays while the gateways, locals of this lambda, still exist.
    for (const auto& relay : report->fallbackConnections) (void)relay->close();
  });
}

// Flags on the wire carry the client's role bit 4 beside the context's.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayTest,
    ::testing::Values(RelayCase{"Bit10", true, true, false, false, true, true, Header::GW_CONN_U, 7, true},
                      RelayCase{"NoBit10", false, false, false, false, true, true, Header::GW_CONN, -1, false},
                      RelayCase{"Bit10OnlyUnproven", true, false, false, false, true, true, Header::GW_CONN, -1, false},
                      RelayCase{"KeepAliveOff", true, true, false, false, false, true, Header::GW_CONN_U, 5, true},
                      RelayCase{"TcpOff", true, true, true, false, true, true, 0, -1, true},
                      RelayCase{"WebsocketOff", true, true, false, true, true, true, Header::GW_CONN_U, 7, false},
                      RelayCase{"NoGateway", true, true, false, false, true, false, 0, -1, true}),
    [](const ::testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// One row of the data mode table: the client's wish, and capability bit 2 in the first and in the
// connect answer. Null data is expected only with wish 1 and the bit in the connect answer;
// OnlyTheFirstAnswer has the wish but loses the bit there, so it stays with AES.
struct DataModeCase {
  const char* name;
  PeerCapability::p2pEncryption_t wish;
  bool bit2First;
  bool bit2Proven;
  bool nullData;
};

class DataModeTest : public RemoteConnectFixture, public ::testing::WithParamInterface<DataModeCase> {};

TEST_P(DataModeTest, OnlyTheWishAndTheProvenAnswerChooseTheNullDataMode) {
  const DataModeCase c = GetParam();
  inNamespace([this, c] {
    auto options = basestation();
    options.firstCapability = c.bit2First ? bits({0, 1, 2, 3}) : bits({0, 1, 3});
    options.connectCapability = c.bit2Proven ? bits({0, 1, 2, 3}) : bits({0, 1, 3});
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    const Attempt a = startAttempt(kDevice, settings, 500, 6, c.wish);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    ASSERT_EQ(0, report->status);
    ASSERT_TRUE(report->cryptoHelper);
    // The mode is checked in two places, the helper that handles the data and the code stored in
    // the handshake context, since they must agree.
    EXPECT_EQ(c.nullData, report->cryptoHelper->hasNullCrypto());
    const auto context = boost::dynamic_pointer_cast<FacadeContextCP_SP>(report->context);
    EXPECT_EQ(c.nullData ? CryptoContext::CRYPT_W_NULL_DATA : CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256,
              context->crypto()->dataCode);
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, DataModeTest,
                         ::testing::Values(DataModeCase{"WishAndBothAnswers", 1, true, true, true},
                                           DataModeCase{"OnlyTheFirstAnswer", 1, true, false, false},
                                           DataModeCase{"NoWish", 0, true, true, false}),
                         [](const ::testing::TestParamInfo<DataModeCase>& info) { return std::string(info.param.name); });

class RemoteResultTest : public RemoteConnectFixture {};

// The report of this failure must carry neither a crypto helper nor relays, so its receiver gets
// only the status.
TEST_F(RemoteResultTest, ADataCipherThatCannotBeKeyedFailsTheConnect) {
  inNamespace([this] {
    auto options = basestation();
    options.dataCode = 0;  // the data code stays one the data phase has no cipher for
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    const Attempt a = startAttempt(kDevice, settings, 500, 6);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    EXPECT_EQ(1000009, report->status);
    EXPECT_FALSE(report->cryptoHelper);
    EXPECT_TRUE(report->fallbackConnections.empty());
  });
}

TEST_F(RemoteResultTest, TheBasestationAuthenticationTravelsOnlyInsideTheSealedConnectRequest) {
  inNamespace([this] {
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    const std::multimap<std::string, std::string> auth = {{"account", "auth-value-Q7wX9z"},
                                                          {"token", "auth-token-3Kp0Lm"}};
    // Set once the peer exists and before the attempt starts, so that the connect request can
    // include it.
    ClientPeerAccess::basestationAuth(*peer) = auth;
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    const Attempt a = startAttempt(kDevice, settings, 500, 6);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    ASSERT_EQ(0, report->status);
    ASSERT_EQ(1u, bs.connects().size());
    EXPECT_EQ(auth, bs.connects()[0]->basestationAuth);  // it arrived, and only the basestation read it
    // Collects both directions, so an answer that echoed the values would be found as well as a
    // request that leaked them.
    std::vector<Bytes> wire;
    for (const auto& r : bs.received()) wire.push_back(r.bytes);
    for (const auto& s : bs.sent()) wire.push_back(s.bytes);
    // Without any captured bytes the searches below would all pass and prove nothing.
    ASSERT_FALSE(wire.empty());
    for (const auto& entry : auth) {
      // Names are searched for as well as values, since either would show up as plain text in an
      // unsealed request.
      for (const std::string& text : {entry.first, entry.second}) {
        for (const Bytes& bytes : wire) {
          EXPECT_EQ(bytes.end(), std::search(bytes.begin(), bytes.end(), text.begin(), text.end())) << text;
        }
      }
    }
  });
}

// The NAT analysis against stund: the connect request carries the mapping it found.
class StundRemoteTest : public RemoteConnectFixture {};

// Compares the port of the socket the analysis used with the addresses the basestation read from
// the connect request.
TEST_F(StundRemoteTest, TheConnectRequestNamesTheMappingSocket) {
  withStund([this] {
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    settings.stunServer = "127.0.0.1";
    const Attempt a = startAttempt(kDevice, settings, 500, 6);
    const auto report = a.recorder->wait(15000);
    ASSERT_TRUE(report);
    ASSERT_EQ(0, report->status);
    ASSERT_TRUE(report->stunClient);
    ASSERT_TRUE(report->stunClient->getMappingSocket());
    boost::system::error_code ec;
    const uint16_t mappingPort = report->stunClient->getMappingSocket()->localEndpoint(ec).port();
    ASSERT_FALSE(ec);
    ASSERT_EQ(1u, bs.connects().size());
    const IPXdata seen = bs.connects()[0]->other_end;
    // The global port can equal the local one because nothing between the client and this local
    // STUN server translates ports.
    EXPECT_EQ(mappingPort, seen.Global().port());
    EXPECT_EQ(mappingPort, seen.Private().port());
    // Sent at the later of the answer and the analysis' end: never after the STUN wait.
    const auto sent = bs.sent();
    const auto got = bs.received();
    const auto connect = std::find_if(got.begin(), got.end(), [](const LoopbackBasestation::Received& r) { return r.type() == 12; });
    ASSERT_NE(got.end(), connect);
    // Measured from the basestation's first answer to the arrival of the connect request (type
    // 12): at most 1000 ms, with 100 ms of tolerance.
    EXPECT_LE(msBetween(sent.front().at, connect->at), 1000 + 100);
  });
}

// Forces the order of events: the basestation stays mute until the analysis has ended, so the bad
// certificate can arrive only afterwards.
TEST_F(StundRemoteTest, AFailedCertificateAfterTheAnalysisEndsAtTheNextChainTimer) {
  withStund([this] {
    auto options = basestation("other.example.test");
    LoopbackBasestation bs(options);
    // Muted before the start, so that no early request gets an answer.
    bs.setAnswering(false);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    settings.stunServer = "127.0.0.1";
    // Chains long enough to outlast the analysis.
    const Attempt a = startAttempt(kDevice, settings, 1000, 8);
    ASSERT_TRUE(waitUntil(
        [&] {
          // The actor changes its state on the peer's threads, so the flag is read under the
          // actor's mutex.
          boost::lock_guard<boost::recursive_mutex> lock(a.actor->mutex());
          return a.actor->stunDone();
        },
        15000));
    bs.setAnswering(true);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    EXPECT_EQ(1000025, report->status);
    // Counts the connect requests that arrived. There must be none, as the certificate is refused
    // before that step of the handshake.
    size_t connects = 0;
    for (const auto& r : bs.received()) connects += r.type() == 12 ? 1 : 0;
    EXPECT_EQ(0u, connects);
  });
}

}  // namespace
}  // namespace trelk::test

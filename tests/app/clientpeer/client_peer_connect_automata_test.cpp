// Covers app/clientpeer/client_peer_connect_automata.cpp and client_peer_connect_messages.cpp
// against the loopback basestation.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/handshake/crypto_helper.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/packet/header.h"
#include "crypto/crypto_context.h"
#include "remote_connect_rig.h"
#include "support/ws_peer.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace trelk::test {
namespace {

using Bytes = LoopbackBasestation::Bytes;
using Received = LoopbackBasestation::Received;
using Sent = LoopbackBasestation::Sent;

std::vector<Received> ofType(const std::vector<Received>& all, uint8_t type, size_t listener) {
  std::vector<Received> out;
  for (const auto& r : all) {
    if (r.type() == type && r.listener == listener) out.push_back(r);
  }
  return out;
}

size_t countType(const std::vector<Received>& all, uint8_t type) {
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Received& r) { return r.type() == type; }));
}

class RemoteActorTest : public RemoteConnectFixture {};

TEST_F(RemoteActorTest, EveryAddressAndPortAndTheWebsocketGetTheirOwnChain) {
  inNamespace([this] {
    auto options = basestation();
    for (auto& l : options.udp) l.answers = false;
    options.websocketAnswers = false;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    // The schedule of the defaults at a fifth of their time: 100, 200, 400, 400, 400, 400 ms.
    const Attempt a = startAttempt(kDevice, remoteSettings(), 100, 6);
    const auto report = a.recorder->wait(6000);
    ASSERT_TRUE(report);
    EXPECT_EQ(1000023, report->status);
    EXPECT_EQ(std::set<boost::asio::ip::udp::endpoint>({udpAt("127.0.0.1", kPortA), udpAt("127.0.0.1", kPortB),
                                                        udpAt("127.0.0.2", kPortA), udpAt("127.0.0.2", kPortB)}),
              a.actor->udpEndpoints());
    const std::vector<Received> all = bs.received();
    const std::vector<long> schedule = {100, 200, 400, 400, 400, 400};
    Bytes first;
    auto earliestLast = std::chrono::steady_clock::time_point::max();
    for (size_t listener = 0; listener <= bs.websocketListener(); ++listener) {
      SCOPED_TRACE("listener " + std::to_string(listener));
      const std::vector<Received> got = ofType(all, 11, listener);
      ASSERT_EQ(7u, got.size());
      if (first.empty()) first = got[0].bytes;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(first, got[i].bytes) << "sending " << i;
        if (i == 0) continue;
        const long gap = msBetween(got[i - 1].at, got[i].at);
        EXPECT_GE(gap, schedule[i - 1] - 5) << "gap " << i;
        EXPECT_LE(gap, schedule[i - 1] * 5 / 4 + 60) << "gap " << i;
      }
      earliestLast = std::min(earliestLast, got.back().at);
    }
    // The report comes with the first chain's seventh timer, a full interval after its last sending.
    EXPECT_GE(msBetween(earliestLast, a.recorder->firstAt()), 400 - 5);
    EXPECT_EQ(0u, countType(all, 12));
    EXPECT_EQ(1u, a.recorder->count());
  });
}

std::string hexOf(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST_F(RemoteActorTest, AWebsocketPeerOfItsOwnGetsEachSendingAsOneBinaryMessage) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing: install python3-websockets";
  inNamespace([this] {
    TempDir dir;
    WsPeer recorder(dir, "recorder");
    ASSERT_TRUE(recorder.startRecorder());
    const int port = recorder.port();
    ASSERT_GT(port, 0) << "python3-websockets missing?";
    auto options = basestation();
    options.udp.resize(1);
    options.udp[0].answers = false;
    options.websocketPort = 0;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.udpPorts = {kPortA};
    settings.websocketPort = static_cast<uint16_t>(port);
    const Attempt a = startAttempt(kDevice, settings, 100, 6);
    ASSERT_TRUE(a.recorder->wait(6000));
    ASSERT_TRUE(recorder.waitFor("message ", 7));
    const std::vector<Received> udp = ofType(bs.received(), 11, 0);
    ASSERT_FALSE(udp.empty());
    std::vector<long> at;
    for (const std::string& line : recorder.lines()) {
      if (line.rfind("message 1 ", 0) != 0) continue;
      const size_t space = line.find(' ', 10);
      EXPECT_EQ(hexOf(udp[0].bytes), line.substr(10, space - 10));
      at.push_back(std::stol(line.substr(space + 1)));
    }
    ASSERT_EQ(7u, at.size());
    const std::vector<long> schedule = {100, 200, 400, 400, 400, 400};
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], schedule[i - 1] - 10) << "gap " << i;
      EXPECT_LE(at[i] - at[i - 1], schedule[i - 1] * 5 / 4 + 60) << "gap " << i;
    }
    recorder.stop();
  });
}

TEST_F(RemoteActorTest, ConnectToReportsTheLocalReasonOverNoAnswer) {
  inNamespace([this] {
    setKey(configkey::controllerUDPPorts, "5566,5567");
    setKey(configkey::websocketHandshakePort, std::to_string(kWebsocketPort));
    setKey(configkey::stunServerDNS, "127.0.0.5");
    auto options = basestation();
    for (auto& l : options.udp) l.answers = false;
    options.websocketAnswers = false;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    ClientPeerSettings settings = testSettings();
    settings.timeoutCP = 50;
    settings.maxRetransSP = 1;
    startRemotePeer(settings);
    AsyncConnect connect(peer, kDevice);
    ASSERT_EQ(1000023, remoteStatusOnceKnown(idOf(0)));
    factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(1000015, connect.data.reason);  // local 40 beats 0
  });
}

// A name the resolver has no address for ends the attempt at once with RESOLVER_ERROR, over UDP
// with or without the websocket beside it; the connect then ends with it as soon as the LAN
// search has, not at the time limit.
TEST_F(RemoteActorTest, ANameWithoutAddressEndsTheAttemptAtOnce) {
  inNamespace([this] {
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    for (bool websocket : {false, true}) {
      SCOPED_TRACE(websocket);
      RemoteConnectSettings settings = remoteSettings();
      settings.disableWebsocketHandshake = !websocket;
      const Attempt a = startAttempt("missing.example.test", settings, 1000, 6);
      const auto report = a.recorder->wait(5000);
      ASSERT_TRUE(report);
      EXPECT_EQ(1000004, report->status);
      EXPECT_EQ(ClientPeerConnectAutomata::FAILED, stateOf(*a.actor));
    }
    EXPECT_TRUE(bs.received().empty());

    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, "127.0.0.5");
    AsyncConnect connect(peer, "missing.example.test");
    ASSERT_EQ(1000004, remoteStatusOnceKnown(idOf(0)));
    factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(1000004, connect.data.reason);
  });
}

// The first answer from one listener only, late by `delay`; the STUN server silent.
struct StunWaitCase {
  int delayMs;
  int64_t expectedWaitMs;
  // Sendings per endpoint: a chain timer after the answer ends its chain without a resend.
  size_t requestsEach;
};

class StunWaitTest : public RemoteActorTest, public ::testing::WithParamInterface<StunWaitCase> {};

// On the manual clock: the answer is held while the clock moves on by its lateness, and the
// connect request leaves exactly when the STUN wait ends.
TEST_P(StunWaitTest, TheConnectRequestGoesToTheAnsweringEndpointAfterTheStunWait) {
  const StunWaitCase c = GetParam();
  inNamespace([this, c] {
    auto options = basestation();
    for (size_t i = 0; i < options.udp.size(); ++i) options.udp[i].answers = i == 3;  // 127.0.0.2, second port
    options.websocketAnswers = false;
    options.holdFirstAnswers = true;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    auto clock = std::make_shared<ManualClock>();
    startRemotePeer(testSettings(), clock);
    const Attempt a = startAttempt(kDevice, remoteSettings(), 500, 6);
    ASSERT_TRUE(waitUntil([&] { return bs.held() == 1; }, 10000));
    // Each endpoint's chain arms its pause after its sending, on the actor's thread: a pause armed
    // after the advance would fall due only after the answer. The attempt waits on six timers
    // then: the four chains' pauses and two of its own. None falls due before the clock moves.
    constexpr size_t kAttemptTimers = 6;
    ASSERT_TRUE(waitUntil([&] { return peer->getTimerChannel()->pending() >= kAttemptTimers; }, 10000));
    clock->advance(c.delayMs);
    // The resends of the moves so far reached every listener before the answer leaves.
    ASSERT_TRUE(bs.waitFor(
        [&](const std::vector<Received>& all, const std::vector<Sent>&) {
          for (size_t listener = 0; listener < 4; ++listener) {
            if (ofType(all, 11, listener).size() < c.requestsEach) return false;
          }
          return true;
        },
        10000));
    bs.releaseHeld();
    // The answer handled: the wait, counted from the actor's start, is the answer's lateness doubled.
    ASSERT_TRUE(waitUntil([&] { return stateOf(*a.actor) == ClientPeerConnectAutomata::AWAITING_STUN; }, 10000));
    // A millisecond short of the wait, the actor still waits: its timer had not fallen due, so no
    // message was posted to it.
    clock->advance(c.expectedWaitMs - 1);
    EXPECT_EQ(ClientPeerConnectAutomata::AWAITING_STUN, stateOf(*a.actor));
    EXPECT_EQ(0u, countType(bs.received(), 12));
    clock->advance(1);
    ASSERT_TRUE(bs.waitFor(
        [](const std::vector<Received>& all, const std::vector<Sent>&) { return countType(all, 12) > 0; }, 10000));
    const std::vector<Received> all = bs.received();
    const std::vector<Sent> sent = bs.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(3u, sent.front().listener);
    for (size_t listener = 0; listener < 4; ++listener) {
      EXPECT_EQ(c.requestsEach, ofType(all, 11, listener).size()) << "listener " << listener;
    }
    EXPECT_EQ(1u, countType(all, 12));
    EXPECT_EQ(1u, ofType(all, 12, 3).size());
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    EXPECT_EQ(0, report->status);
  });
}

INSTANTIATE_TEST_SUITE_P(Delays, StunWaitTest, ::testing::Values(StunWaitCase{300, 1000, 1}, StunWaitCase{800, 1600, 2}));

TEST_F(RemoteActorTest, AnAnswerOverTheWebsocketGetsTheConnectRequestOverTheWebsocket) {
  inNamespace([this] {
    auto options = basestation();
    for (auto& l : options.udp) l.answers = false;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    const Attempt a = startAttempt(kDevice, remoteSettings(), 500, 6);
    const auto report = a.recorder->wait(8000);
    ASSERT_TRUE(report);
    EXPECT_EQ(0, report->status);
    const std::vector<Received> all = bs.received();
    ASSERT_EQ(1u, countType(all, 12));
    EXPECT_EQ(1u, ofType(all, 12, bs.websocketListener()).size());
  });
}

struct CertificateCase {
  const char* name;
  const char* device;
  const char* commonName;
  bool foreign;
  bool connects;
};

class CertificateTest : public RemoteActorTest, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateTest, OnlyAFittingVerifiedCertificateGetsAConnectRequest) {
  const CertificateCase c = GetParam();
  inNamespace([this, c] {
    auto options = basestation(c.commonName);
    options.certificate = remoteCerts().server(c.commonName, c.foreign);
    options.websocketAnswers = false;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    const Attempt a = startAttempt(c.device, settings, 500, 6);
    if (c.connects) {
      const auto report = a.recorder->wait(8000);
      ASSERT_TRUE(report);
      EXPECT_EQ(0, report->status);
      EXPECT_EQ(1u, countType(bs.received(), 12));
    } else {
      // The STUN wait passes, the chains have ended in it: no request, and no report.
      EXPECT_FALSE(a.recorder->wait(2500));
      EXPECT_EQ(0u, countType(bs.received(), 12));
      EXPECT_EQ(ClientPeerConnectAutomata::CONNECTING, stateOf(*a.actor));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Names, CertificateTest,
    ::testing::Values(CertificateCase{"Equal", kDevice, kDevice, false, true},
                      CertificateCase{"Group", "a.example.test", "*.example.test", false, true},
                      // A group matches by suffix, as peers expect: no label boundary.
                      CertificateCase{"GroupSuffix", "evilexample.test", "*example.test", false, true},
                      CertificateCase{"OtherName", kDevice, "other.example.test", false, false},
                      CertificateCase{"GroupOfAnotherSuffix", "a.example.test", "*.example.org", false, false},
                      CertificateCase{"OutsideTheRoots", kDevice, kDevice, true, false}),
    [](const ::testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

struct NotifyCase {
  uint32_t notify;
  int status;
  int reason;
};

class NotifyTest : public RemoteActorTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(NotifyTest, ARefusedFirstRequestEndsWithItsEventCode) {
  const NotifyCase c = GetParam();
  inNamespace([this, c] {
    setKey(configkey::controllerUDPPorts, "5566,5567");
    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, "127.0.0.5");
    auto options = basestation();
    options.firstNotify = c.notify;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    AsyncConnect connect(peer, kDevice);
    EXPECT_EQ(c.status, remoteStatusOnceKnown(idOf(0)));
    factory->discovery.finish(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer());
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(c.reason, connect.data.reason);
    EXPECT_EQ(0u, countType(bs.received(), 12));
  });
}

INSTANTIATE_TEST_SUITE_P(Codes, NotifyTest,
                         ::testing::Values(NotifyCase{0x8004, 1000011, 1000011},  // 50 beats 40
                                           NotifyCase{0x8007, 1000015, 1000015}));

TEST_F(RemoteActorTest, WithBothPathsOffNothingIsSentAndTheTimeLimitEndsTheConnect) {
  inNamespace([this] {
    setKey(configkey::disableUDPHandshake, "1");
    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, "127.0.0.5");
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer(testSettings(1500));
    const auto start = std::chrono::steady_clock::now();
    AsyncConnect connect(peer, kDevice);
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    const long lasted = msBetween(start, connect.at());
    EXPECT_GE(lasted, 1500 - 300);
    EXPECT_LE(lasted, 1500 + 300);
    // The failed connect's statistics report is all that reaches the basestation: it may leave
    // after the connect's end is told, so wait for it.
    ASSERT_TRUE(bs.waitFor([](const std::vector<Received>& r, const std::vector<Sent>&) { return !r.empty(); }, 5000));
    const std::vector<Received> got = bs.received();
    EXPECT_EQ(1u, got.size());
    for (const Received& r : got)
      EXPECT_EQ(Header::STATS, r.type()) << "on listener " << r.listener << " from " << r.from;
  });
}

TEST_F(RemoteActorTest, AnAbortWhileRequestingEndsEverySendingAndReport) {
  inNamespace([this] {
    auto options = basestation();
    for (auto& l : options.udp) l.answers = false;
    options.websocketAnswers = false;
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    const Attempt a = startAttempt(kDevice, remoteSettings(), 100, 6);
    ASSERT_TRUE(bs.waitFor([](const std::vector<Received>& r, const std::vector<Sent>&) { return r.size() >= 5; }, 5000));
    peer->getAutomataList()->sendMessage(CpAbortConnect::create(a.actor->getAutomataId()));
    ASSERT_TRUE(waitUntil([&] { return stateOf(*a.actor) == ClientPeerConnectAutomata::ABORTED; }));
    const size_t before = bs.received().size();
    EXPECT_FALSE(a.recorder->wait(2000));
    EXPECT_EQ(before, bs.received().size());
  });
}

TEST_F(RemoteActorTest, AnAbortWhileAwaitingStunSendsNoConnectRequest) {
  inNamespace([this] {
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableWebsocketHandshake = true;
    const Attempt a = startAttempt(kDevice, settings, 500, 6);
    ASSERT_TRUE(waitUntil([&] { return stateOf(*a.actor) == ClientPeerConnectAutomata::AWAITING_STUN; }));
    peer->getAutomataList()->sendMessage(CpAbortConnect::create(a.actor->getAutomataId()));
    EXPECT_FALSE(a.recorder->wait(2500));
    EXPECT_EQ(0u, countType(bs.received(), 12));
    EXPECT_EQ(ClientPeerConnectAutomata::ABORTED, stateOf(*a.actor));
  });
}

TEST(RemoteConnectSettingsTest, PortsOutsideTheirRangeAreLeftOut) {
  ScopedConfigurationLocated located;
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::controllerUDPPorts).setFromString("5566,0,70000,5567"));
  EXPECT_EQ((std::vector<uint16_t>{5566, 5567}), RemoteConnectSettings::fromConfiguration().udpPorts);
  ConfigurationAccess::resetToDefaults();
  EXPECT_EQ((std::vector<uint16_t>{5566}), RemoteConnectSettings::fromConfiguration().udpPorts);
}

TEST_F(RemoteActorTest, ADeviceNameThatIsNoHostNameGetsNoWebsocketUrl) {
  inNamespace([this] {
    ScopedCaptureLog log;
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    RemoteConnectSettings settings = remoteSettings();
    settings.disableUdpHandshake = true;
    const Attempt a = startAttempt("device.example.test:8080/other?", settings, 100, 6);
    EXPECT_TRUE(log->waitFor("No websocket handshake for a device name that is no host name"));
    EXPECT_FALSE(a.recorder->wait(1000));
    EXPECT_TRUE(bs.received().empty());
  });
}

}  // namespace
}  // namespace trelk::test

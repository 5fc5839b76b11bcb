#include "comm/framing/rendezvous.h"

#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/framing/probe_peer.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/transition_table.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

using test::loopback;
using test::Outcomes;
using test::portOf;
using test::Probe;
using test::ProbePeer;
using test::probeBytes;
using test::UdpEndpoint;

constexpr uint32_t kId = 0x01020304;
const UdpEndpoint kNone(boost::asio::ip::address_v4::any(), 0);

IPXdata ipx(const UdpEndpoint& privateEp, const UdpEndpoint& globalEp, uint8_t type = 0) {
  return IPXdata(privateEp, globalEp, type);
}

void setConfig(int key, const std::string& value) {
  ASSERT_TRUE(test::ConfigurationAccess::impl().item(key).setFromString(value));
}

// True when something holds the UDP port on the any-address: a socket still open.
bool portInUse(uint16_t port) {
  boost::asio::io_service io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  s.bind(UdpEndpoint(boost::asio::ip::address_v4::any(), port), ec);
  return static_cast<bool>(ec);
}

// A rendezvous started on a fresh socket: the socket, its loopback endpoint, the rendezvous and
// what its handler got.
struct Started {
  Started(const IPXdata& own, const IPXdata& peer, std::shared_ptr<Clock> clock = realClock())
      : r(std::make_shared<Rendezvous>("(t)", kId, configurationSettings(), std::move(clock))) {
    r->asyncConnect(s, own, peer, o.handler());
  }
  std::shared_ptr<udp::socket> s = test::boundSocket();
  UdpEndpoint mine = loopback(portOf(s));
  std::shared_ptr<Rendezvous> r;
  Outcomes o;
};

class RendezvousTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

TEST_F(RendezvousTest, TwoPeersOnLoopbackMeetQuickly) {
  auto a = test::boundSocket();
  auto b = test::boundSocket();
  const UdpEndpoint ea = loopback(portOf(a));
  const UdpEndpoint eb = loopback(portOf(b));
  auto ra = std::make_shared<Rendezvous>("(a)", kId);
  auto rb = std::make_shared<Rendezvous>("(b)", kId);
  Outcomes oa;
  Outcomes ob;
  ra->asyncConnect(a, IPXdata(), ipx(eb, eb), oa.handler());
  rb->asyncConnect(b, IPXdata(), ipx(ea, ea), ob.handler());
  ASSERT_TRUE(oa.waitFor(1, 2000));
  ASSERT_TRUE(ob.waitFor(1, 2000));
  EXPECT_FALSE(oa.result(0));
  EXPECT_FALSE(ob.result(0));
  EXPECT_LT(oa.afterMs(0), 50);
  EXPECT_LT(ob.afterMs(0), 50);
  EXPECT_EQ(Rendezvous::CONCLUDED, ra->state());
  EXPECT_EQ(ra->concludedSocket(), a);
  EXPECT_EQ(rb->concludedSocket(), b);
  EXPECT_EQ(ra->concludedEndpoint(), eb);
  EXPECT_EQ(rb->concludedEndpoint(), ea);
  // The winners stay open for the transceivers.
  EXPECT_TRUE(a->is_open());
  EXPECT_TRUE(b->is_open());
  EXPECT_FALSE(oa.waitFor(2, 50));
}

TEST_F(RendezvousTest, ProbesAreByteExact) {
  ProbePeer peer;
  const uint16_t pp = peer.endpoint().port();
  Started run{IPXdata(), ipx(kNone, peer.endpoint())};
  const UdpEndpoint mine = run.mine;

  std::vector<uint8_t> got;
  UdpEndpoint from;
  ASSERT_TRUE(peer.receive(got, from, 2000));
  EXPECT_EQ(from, mine);
  const uint8_t hi = static_cast<uint8_t>(pp >> 8);
  const uint8_t lo = static_cast<uint8_t>(pp);
  const std::vector<uint8_t> step0 = {
      0, 0, 0, 0,              // TSI client part
      1, 2, 3, 4,              // TSI server part: the rendezvous id
      0x83, 2, 0, 0,           // U_CONNECT, version 2, no retransmission, no flags
      0, 0, 0, 26,             // sequence 0, total length
      0x39, 0x80, 0, 10,       // EP, optional, 10 bytes
      127, 0, 0, 1, hi, lo,    // the destination
  };
  EXPECT_EQ(got, step0);

  // The bytes of the answer to a forged probe, past the probe passes that keep coming.
  auto answerTo = [&](const std::vector<uint8_t>& probe) {
    peer.send(probe, mine);
    for (int i = 0; i < 20; ++i) {
      if (!peer.receive(got, from, 2000)) break;
      if (test::parseProbe(got).seq != 0) return got;
    }
    return std::vector<uint8_t>();
  };

  // A step 0 with one EP: the answer's second EP is 0.0.0.0:0.
  const std::vector<uint8_t> step1 = {
      0, 0, 0, 0, 1, 2, 3, 4, 0x83, 2, 0, 0,
      0, 1, 0, 36,                        // sequence 1, total length
      0x39, 0x80, 0, 10, 127, 0, 0, 1, hi, lo,  // the sender of the probe answered
      0x39, 0x80, 0, 10, 0, 0, 0, 0, 0, 0,      // what that probe said of us: nothing
  };
  EXPECT_EQ(answerTo(probeBytes(kId, 0, {mine})), step1);

  // A step 1 whose second EP says where we are: echoed, with the keep-alive interval.
  const std::vector<uint8_t> step2 = {
      0, 0, 0, 0, 1, 2, 3, 4, 0x83, 2, 0, 0,
      0, 2, 0, 44,                              // sequence 2, total length
      0x39, 0x80, 0, 10, 127, 0, 0, 1, hi, lo,  // the sender
      0x39, 0x80, 0, 10, 127, 0, 0, 1, 0x10, 0xE1,  // its second EP
      0x32, 0, 0, 8, 0, 0, 0x13, 0x88,          // NONCE: 5000 ms
  };
  EXPECT_EQ(answerTo(probeBytes(kId, 1, {mine, loopback(4321)})), step2);
  ASSERT_TRUE(run.o.waitFor(1, 2000));
  EXPECT_FALSE(run.o.result(0));
}

// Each case is sent first from one peer; a step 2 from a second peer afterwards must then be
// the one that concludes unless the first did, which shows both whether the first concluded and
// that the socket kept receiving.
TEST_F(RendezvousTest, SequenceTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // empty: a probe of the sequence below from the first peer
    uint16_t seq;
    int answer;  // -1: none
    bool concludes;
  };
  const std::vector<Case> cases = {
      {"step 0", {}, 0, 1, false},
      {"step 1", {}, 1, 2, true},
      {"step 2", {}, 2, -1, true},
      {"step 3", {}, 3, -1, false},
      {"foreign id", probeBytes(kId + 1, 2, {loopback(1)}), 0, -1, false},
      {"not a packet", {1, 2, 3, 4, 5}, 0, -1, false},
      {"no EP", {}, 2, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::DEFAULT, LogMask::ERR | LogMask::DBG, __FILE__, __LINE__);
    ProbePeer first;
    ProbePeer second;
    // No endpoint known: nothing is probed, all that arrives is answers.
    Started run{IPXdata(), IPXdata()};
    auto& [s, mine, r, o] = run;

    std::vector<uint8_t> bytes = c.bytes;
    if (bytes.empty()) {
      std::vector<UdpEndpoint> eps;
      if (std::string(c.what) != "no EP") eps.push_back(mine);
      if (eps.empty()) {
        Packet p(2, Header::U_CONNECT, TSI{0, kId, 0}, c.seq, 0);
        const uint8_t n[4] = {0, 0, 0, 1};
        ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadNonce>(4, n)));
        ASSERT_TRUE(p.encode());
        bytes = p.getOBuffer()->toVector();
      } else {
        bytes = probeBytes(kId, c.seq, eps);
      }
    }
    first.send(bytes, mine);
    UdpEndpoint from;
    if (c.answer >= 0) {
      const Probe a = first.receiveProbe(from, 2000);
      ASSERT_TRUE(a.valid);
      EXPECT_EQ(a.seq, c.answer);
      EXPECT_EQ(from, mine);
    }
    if (c.seq == 3) {
      EXPECT_TRUE(log->waitFor("Received packet with invalid sequence number.3", 2000));
    }
    if (c.concludes) {
      ASSERT_TRUE(o.waitFor(1, 2000));
      EXPECT_FALSE(o.result(0));
      EXPECT_EQ(r->concludedEndpoint(), first.endpoint());
    } else {
      second.send(probeBytes(kId, 2, {mine}), mine);
      ASSERT_TRUE(o.waitFor(1, 2000));
      EXPECT_FALSE(o.result(0));
      EXPECT_EQ(r->concludedEndpoint(), second.endpoint());
    }
    if (c.answer < 0) {
      EXPECT_FALSE(first.receiveProbe(from, 20).valid);
    }
  }
}

// Four rendezvous side by side over one default time-out.
TEST_F(RendezvousTest, ProbePassesFollowTheKnownEndpoints) {
  auto manual = std::make_shared<test::ManualClock>();
  test::ManualClock& clock = *manual;
  ProbePeer global;
  ProbePeer priv;
  ProbePeer both;
  ProbePeer onlyPrivate;
  auto make = [&](const char* name) { return std::make_shared<Rendezvous>(name, kId, configurationSettings(), manual); };
  auto r1 = make("(1)");
  auto r2 = make("(2)");
  auto r3 = make("(3)");
  auto r4 = make("(4)");
  auto s1 = test::boundSocket();
  auto s2 = test::boundSocket();
  auto s3 = test::boundSocket();
  auto s4 = test::boundSocket();
  Outcomes o1, o2, o3, o4;
  r1->asyncConnect(s1, IPXdata(), ipx(priv.endpoint(), global.endpoint()), o1.handler());
  r2->asyncConnect(s2, IPXdata(), ipx(both.endpoint(), both.endpoint()), o2.handler());
  // Unknown global address: no widening whatever the type bytes say.
  r3->asyncConnect(s3, ipx(kNone, kNone, 7), ipx(onlyPrivate.endpoint(), kNone, 7), o3.handler());
  r4->asyncConnect(s4, IPXdata(), IPXdata(), o4.handler());

  // One probe to each known endpoint at 5 ms and then every second, none between.
  ProbePeer* const peers[] = {&global, &priv, &both, &onlyPrivate};
  UdpEndpoint from;
  int64_t at = 0;
  for (int64_t due : {5, 1005, 2005, 3005, 4005}) {
    SCOPED_TRACE(due);
    clock.advance(due - 1 - at);
    for (ProbePeer* peer : peers) EXPECT_FALSE(peer->receiveProbe(from, 20).valid);
    clock.advance(1);
    at = due;
    for (ProbePeer* peer : peers) {
      const Probe p = peer->receiveProbe(from, 2000);
      ASSERT_TRUE(p.valid);
      EXPECT_EQ(p.seq, 0);
    }
  }
  Outcomes* const outcomes[] = {&o1, &o2, &o3, &o4};
  clock.advance(4999 - at);
  for (Outcomes* o : outcomes) EXPECT_FALSE(o->waitFor(1, 20));
  clock.advance(1);
  for (Outcomes* o : outcomes) {
    ASSERT_TRUE(o->waitFor(1, 2000));
    EXPECT_EQ(o->result(0).value(), 13);
    EXPECT_EQ(o->result(0).category(), TrelkErrorCategoryContainer::category());
  }
  // Ended: nothing more is sent, and no timer still waits.
  clock.advance(2000);
  for (ProbePeer* peer : peers) EXPECT_FALSE(peer->receiveProbe(from, 20).valid);
  EXPECT_EQ(clock.waiting(), 0u);
  EXPECT_FALSE(r3->stats()->symmetricTraversal);
  EXPECT_EQ(r3->stats()->portsOpened, 0);
  EXPECT_EQ(r3->stats()->socketsOpened, 0);
  EXPECT_EQ(r3->stats()->ownNatType, 7);
  EXPECT_EQ(r3->stats()->peerNatType, 7);
  for (const auto& s : {s1, s2, s3, s4}) EXPECT_FALSE(s->is_open());
}

// Behind our own symmetric NAT: extra sockets, each probing the peer's global endpoint once.
TEST_F(RendezvousTest, OwnSymmetricNatOpensExtraSocketsUpToTheLimit) {
  setConfig(configkey::socketsForSymNatTraversal, "20");
  ProbePeer peer;
  Started run{ipx(kNone, kNone, 7), ipx(kNone, peer.endpoint(), 0)};
  auto& [s, mine, r, o] = run;
  const uint16_t mainPort = portOf(s);
  std::set<uint16_t> extra;
  UdpEndpoint from;
  while (extra.size() < 19) {
    const Probe p = peer.receiveProbe(from, 2000);
    ASSERT_TRUE(p.valid) << extra.size();
    EXPECT_EQ(p.seq, 0);
    EXPECT_EQ(p.eps, std::vector<UdpEndpoint>{peer.endpoint()});
    if (from.port() != mainPort) extra.insert(from.port());
  }
  // No twentieth: the main socket counts against the limit.
  const auto quiet = Outcomes::Clock::now() + std::chrono::milliseconds(200);
  while (Outcomes::Clock::now() < quiet) {
    const Probe p = peer.receiveProbe(from, 50);
    if (p.valid) {
      EXPECT_TRUE(from.port() == mainPort || extra.count(from.port())) << from;
    }
  }
  r->cancel();
  ASSERT_TRUE(o.waitFor(1, 2000));
  EXPECT_EQ(o.result(0).value(), 13);
  // The record is final once the handler has been posted.
  EXPECT_EQ(r->stats()->socketsOpened, 19);
  EXPECT_TRUE(r->stats()->symmetricTraversal);
  EXPECT_EQ(r->stats()->portsOpened, 0);
  for (uint16_t port : extra) EXPECT_FALSE(portInUse(port)) << port;
  EXPECT_FALSE(s->is_open());
}

TEST_F(RendezvousTest, ExtraSocketsComeAboutOneEvery20ms) {
  setConfig(configkey::socketsForSymNatTraversal, "11");
  ProbePeer peer;
  const auto start = Outcomes::Clock::now();
  Started run{ipx(kNone, kNone, 7), ipx(kNone, peer.endpoint(), 0)};
  auto& [s, mine, r, o] = run;
  const uint16_t mainPort = portOf(s);
  std::set<uint16_t> extra;
  UdpEndpoint from;
  long long tenthAt = 0;
  while (extra.size() < 10) {
    const Probe p = peer.receiveProbe(from, 2000);
    ASSERT_TRUE(p.valid);
    if (from.port() != mainPort && extra.insert(from.port()).second) {
      tenthAt = std::chrono::duration_cast<std::chrono::milliseconds>(Outcomes::Clock::now() - start).count();
    }
  }
  // Ten at 20 ms each, plus what a loaded machine adds.
  EXPECT_GE(tenthAt, 190);
  EXPECT_LE(tenthAt, 600);
  r->cancel();
  ASSERT_TRUE(o.waitFor(1, 2000));
}

// Two answers on two sockets at once: one conclusion, the loser closed with the rest.
TEST_F(RendezvousTest, TwoAnswersAtOnceConcludeOnce) {
  setConfig(configkey::socketsForSymNatTraversal, "3");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ProbePeer peer;
    Started run{ipx(kNone, kNone, 7), ipx(kNone, peer.endpoint(), 0)};
    auto& [s, mine, r, o] = run;
    std::set<uint16_t> ports;
    UdpEndpoint from;
    while (ports.size() < 3) {
      const Probe p = peer.receiveProbe(from, 2000);
      ASSERT_TRUE(p.valid);
      ports.insert(from.port());
    }
    std::vector<uint16_t> order(ports.begin(), ports.end());
    for (uint16_t port : order) peer.send(probeBytes(kId, 2, {loopback(port)}), loopback(port));
    ASSERT_TRUE(o.waitFor(1, 2000));
    EXPECT_FALSE(o.result(0));
    EXPECT_FALSE(o.waitFor(2, 100));
    const uint16_t won = portOf(r->concludedSocket());
    EXPECT_TRUE(ports.count(won));
    for (uint16_t port : order) EXPECT_EQ(portInUse(port), port == won) << port;
    EXPECT_EQ(s->is_open(), portOf(s) == won);
    boost::system::error_code ignored;
    r->concludedSocket()->close(ignored);
  }
}

// Step 1 on several sockets at once, as a peer answers the extra sockets behind a symmetric NAT:
// step 2 comes from the winner only, so the peer concludes on the same pair. (Each socket used to
// send its step 2 before it learnt whether it had won; the peer took whichever came first, and
// the two sides then sent their data to sockets the other no longer read.)
TEST_F(RendezvousTest, AnswersOnSeveralSocketsAtOnceGetStepTwoFromTheWinnerOnly) {
  constexpr size_t kSockets = 4;
  constexpr int kRounds = 30;
  setConfig(configkey::socketsForSymNatTraversal, std::to_string(kSockets));
  int losersSent = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ProbePeer peer;
    Started run{ipx(kNone, kNone, 7), ipx(kNone, peer.endpoint(), 0)};
    auto& [s, mine, r, o] = run;
    std::set<uint16_t> ports;
    UdpEndpoint from;
    while (ports.size() < kSockets) {
      const Probe p = peer.receiveProbe(from, 2000);
      ASSERT_TRUE(p.valid);
      ports.insert(from.port());
    }
    for (uint16_t port : ports) peer.send(probeBytes(kId, 1, {loopback(port), kNone}), loopback(port));
    ASSERT_TRUE(o.waitFor(1, 2000));
    ASSERT_FALSE(o.result(0));
    const uint16_t won = portOf(r->concludedSocket());
    std::set<uint16_t> stepTwoFrom;
    const auto quiet = Outcomes::Clock::now() + std::chrono::milliseconds(100);
    while (Outcomes::Clock::now() < quiet) {
      const Probe p = peer.receiveProbe(from, 20);
      if (p.valid && p.seq == 2) stepTwoFrom.insert(from.port());
    }
    EXPECT_EQ(std::set<uint16_t>{won}, stepTwoFrom);
    if (stepTwoFrom.size() > 1) ++losersSent;
    boost::system::error_code ignored;
    r->concludedSocket()->close(ignored);
  }
  EXPECT_EQ(0, losersSent) << "of " << kRounds << " rounds, these had step 2 from more than one socket";
}

TEST_F(RendezvousTest, CancelWhileConnectingFailsOnceAndAfterSuccessOnlyStops) {
  setConfig(configkey::rendezvousTimeout, "200");
  auto manual = std::make_shared<test::ManualClock>();
  const test::ManualClockSweep sweep(manual);
  {
    Started run{IPXdata(), IPXdata(), manual};
    auto& [s, mine, r, o] = run;
    r->cancel();
    r->cancel();
    ASSERT_TRUE(o.waitFor(1, 1000));
    EXPECT_LT(o.afterMs(0), 150);
    EXPECT_EQ(o.result(0).value(), 13);
    EXPECT_FALSE(s->is_open());
    // Past the time-out: still one call.
    manual->advance(400);
    EXPECT_FALSE(o.waitFor(2, 100));
  }
  {
    ProbePeer peer;
    Started run{IPXdata(), IPXdata(), manual};
    auto& [s, mine, r, o] = run;
    peer.send(probeBytes(kId, 2, {mine}), mine);
    ASSERT_TRUE(o.waitFor(1, 1000));
    EXPECT_FALSE(o.result(0));
    r->cancel();
    manual->advance(400);
    EXPECT_FALSE(o.waitFor(2, 100));
    EXPECT_TRUE(s->is_open());
  }
  {
    // Cancelled before it started: the handler still hears of it.
    auto s = test::boundSocket();
    auto r = std::make_shared<Rendezvous>("(c)", kId);
    Outcomes o;
    r->cancel();
    r->asyncConnect(s, IPXdata(), IPXdata(), o.handler());
    ASSERT_TRUE(o.waitFor(1, 1000));
    EXPECT_EQ(o.result(0).value(), 13);
  }
}

TEST_F(RendezvousTest, FlaggedSymmetricPeerGetsNoBurstAndIsReportedAsIs) {
  for (uint8_t type : {uint8_t{0x87}, uint8_t{0x27}}) {
    SCOPED_TRACE(static_cast<int>(type));
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    ProbePeer peer;
    Started run{IPXdata(), ipx(kNone, peer.endpoint(), type)};
    auto& [s, mine, r, o] = run;
    EXPECT_TRUE(log->waitFor("Rendezvous connect ipxMe 0 ipxPeer " + std::to_string(type) +
                             " openManySockets: 0 openManyPorts: 0"));
    // The first pass only: a burst would have begun at 5 ms.
    UdpEndpoint from;
    EXPECT_TRUE(peer.receiveProbe(from, 1000).valid);
    EXPECT_FALSE(peer.receiveProbe(from, 200).valid);
    r->cancel();
    ASSERT_TRUE(o.waitFor(1, 1000));
    EXPECT_EQ(r->stats()->portsOpened, 0);
    EXPECT_FALSE(r->stats()->symmetricTraversal);
    EXPECT_EQ(r->stats()->peerNatType, type);
  }
}

// A UDP datagram seen by a raw socket: where it went, and its bytes.
struct Captured {
  uint16_t sourcePort;
  uint16_t destinationPort;
  std::vector<uint8_t> payload;
};

bool captureOne(int raw, Captured& out, int ms) {
  pollfd fd{raw, POLLIN, 0};
  if (::poll(&fd, 1, ms) != 1) return false;
  uint8_t b[2048];
  const ssize_t n = ::recv(raw, b, sizeof b, 0);
  if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) return false;
  const iphdr* ip = reinterpret_cast<const iphdr*>(b);
  const size_t ihl = static_cast<size_t>(ip->ihl) * 4;
  if (static_cast<size_t>(n) < ihl + sizeof(udphdr)) return false;
  const udphdr* u = reinterpret_cast<const udphdr*>(b + ihl);
  out.sourcePort = ntohs(u->source);
  out.destinationPort = ntohs(u->dest);
  out.payload.assign(b + ihl + sizeof(udphdr), b + n);
  return true;
}

// Towards a peer behind a symmetric NAT: bursts to random ports of its global address. The
// bursts hit every port of loopback, so they run in a network namespace of their own.
TEST(RendezvousNamespaceTest, SymmetricPeerGetsTenProbesEvery50msAtRandomPorts) {
  test::runInNetworkNamespace(test::NetworkNamespaceOptions(), [] {
    test::ScopedConfigurationLocated located;
    // Here the peer's global address is our own, so a burst port may hit one of our own sockets
    // and start an exchange with ourselves; such a run says nothing of the bursts and is redone.
    auto burstRun = [](uint8_t own, bool& hitOwnSocket) {
      hitOwnSocket = false;
      const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
      ASSERT_GE(raw, 0);
      ProbePeer peer;
      const auto start = Outcomes::Clock::now();
      Started run{ipx(kNone, kNone, own), ipx(kNone, peer.endpoint(), 7)};
      auto& [s, mine, r, o] = run;
      const uint16_t mainPort = portOf(s);
      size_t bursts = 0;
      std::set<uint16_t> ports;
      Captured c;
      while (Outcomes::Clock::now() - start < std::chrono::milliseconds(1000)) {
        if (!captureOne(raw, c, 200)) continue;
        if (c.sourcePort != mainPort) continue;
        const Probe p = test::parseProbe(c.payload);
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.type, Header::U_CONNECT);
        EXPECT_EQ(p.id, kId);
        if (p.seq != 0) {
          hitOwnSocket = true;
          break;
        }
        ASSERT_EQ(p.eps.size(), 1u);
        EXPECT_EQ(p.eps[0], loopback(c.destinationPort));
        if (c.destinationPort == peer.endpoint().port()) continue;  // a probe pass
        ++bursts;
        ports.insert(c.destinationPort);
        EXPECT_GE(c.destinationPort, 1024);
        EXPECT_LE(c.destinationPort, 65523);
      }
      r->cancel();
      ASSERT_TRUE(o.waitFor(1, 1000));
      const int opened = r->stats()->portsOpened;
      ::close(raw);
      if (hitOwnSocket || !o.result(0)) {
        hitOwnSocket = true;
        return;
      }
      // 10 every 50 ms: about 200 in the second.
      EXPECT_GE(bursts, 150u);
      EXPECT_LE(bursts, 210u);
      EXPECT_GE(opened, static_cast<int>(bursts));
      EXPECT_LE(opened, 220);
      EXPECT_GT(ports.size(), bursts * 9 / 10);  // random, not one port over and over
      EXPECT_TRUE(r->stats()->symmetricTraversal);
      if (own == 7) {
        EXPECT_GE(r->stats()->socketsOpened, 20);
      } else {
        EXPECT_EQ(r->stats()->socketsOpened, 0);
      }
    };
    // Own type 7: behind a symmetric NAT ourselves as well, extra sockets beside the bursts.
    for (uint8_t own : {uint8_t{0}, uint8_t{7}}) {
      SCOPED_TRACE(static_cast<int>(own));
      bool hitOwnSocket = true;
      for (int attempt = 0; attempt < 3 && hitOwnSocket; ++attempt) burstRun(own, hitOwnSocket);
      EXPECT_FALSE(hitOwnSocket) << "every run met one of its own sockets";
    }
  });
}

// With no endpoint of the peer known nothing at all leaves the socket, and the time-out still
// comes. The raw socket sees every UDP datagram of the namespace.
TEST(RendezvousNamespaceTest, NoKnownEndpointSendsNothingAndFails) {
  test::runInNetworkNamespace(test::NetworkNamespaceOptions(), [] {
    test::ScopedConfigurationLocated located;
    setConfig(configkey::rendezvousTimeout, "300");
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    ASSERT_GE(raw, 0);
    Started run{ipx(kNone, kNone, 7), ipx(kNone, kNone, 7)};
    Captured c;
    size_t seen = 0;
    while (!run.o.waitFor(1, 0)) {
      if (captureOne(raw, c, 50)) ++seen;
    }
    ::close(raw);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(run.o.result(0).value(), 13);
    EXPECT_NEAR(run.o.afterMs(0), 300, 100);
    EXPECT_FALSE(run.s->is_open());
    test::ConfigurationAccess::resetToDefaults();
  });
}

TEST(RendezvousRoles, TheSideWithTheLowerRecordPicks) {
  const UdpEndpoint low(boost::asio::ip::make_address("10.0.0.1"), 4000);
  const UdpEndpoint high(boost::asio::ip::make_address("10.0.0.2"), 3000);
  const struct {
    const char* what;
    IPXdata own;
    IPXdata peer;
    Rendezvous::Role role;
  } cases[] = {
      {"lower global", ipx(high, low), ipx(low, high), Rendezvous::Role::kPicks},
      {"higher global", ipx(low, high), ipx(high, low), Rendezvous::Role::kFollows},
      {"same global, lower private", ipx(low, high), ipx(high, high), Rendezvous::Role::kPicks},
      {"the type byte does not count", ipx(low, low, 7), ipx(low, low, 0),
       Rendezvous::Role::kEither},
      {"own record unknown", IPXdata(), ipx(low, low), Rendezvous::Role::kEither},
      {"peer record unknown", ipx(low, low), IPXdata(), Rendezvous::Role::kEither},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.role, Rendezvous::roleOf(c.own, c.peer)) << c.what;
    // Both sides hold the two records swapped and come to opposite roles.
    if (c.role == Rendezvous::Role::kPicks) {
      EXPECT_EQ(Rendezvous::Role::kFollows, Rendezvous::roleOf(c.peer, c.own)) << c.what;
    }
  }
}

// The follower answers a step 1 with a step 2 but concludes on the picker's step 2, whichever
// pair it names; without one, on the pair of its step 1 once kSettleMs has passed.
TEST_F(RendezvousTest, AFollowerConcludesOnThePickersStepTwoElseOnItsOwnAfterTheSettleTime) {
  for (bool pickerAnswers : {true, false}) {
    SCOPED_TRACE(pickerAnswers);
    auto manual = std::make_shared<test::ManualClock>();
    ProbePeer first;
    ProbePeer second;
    const UdpEndpoint above(boost::asio::ip::make_address("127.0.0.9"), 1);
    Started run{ipx(above, above), ipx(first.endpoint(), first.endpoint()), manual};
    auto& [s, mine, r, o] = run;
    first.send(probeBytes(kId, 1, {mine, first.endpoint()}), mine);
    UdpEndpoint from;
    const Probe answer = first.receiveProbe(from, 2000);
    ASSERT_TRUE(answer.valid);
    EXPECT_EQ(answer.seq, 2);
    EXPECT_FALSE(o.waitFor(1, 50)) << "a follower concluded on a step 1";
    // Only its first step 1 gets a step 2.
    first.send(probeBytes(kId, 1, {mine, first.endpoint()}), mine);
    for (Probe p = first.receiveProbe(from, 50); p.valid; p = first.receiveProbe(from, 50))
      EXPECT_NE(p.seq, 2);
    if (pickerAnswers) {
      second.send(probeBytes(kId, 2, {mine, second.endpoint()}), mine);
      ASSERT_TRUE(o.waitFor(1, 2000));
      EXPECT_EQ(r->concludedEndpoint(), second.endpoint());
    } else {
      manual->advance(Rendezvous::kSettleMs - 1);
      EXPECT_FALSE(o.waitFor(1, 50));
      manual->advance(1);
      ASSERT_TRUE(o.waitFor(1, 2000));
      EXPECT_EQ(r->concludedEndpoint(), first.endpoint());
    }
    EXPECT_FALSE(o.result(0));
    EXPECT_EQ(r->concludedSocket(), s);
    manual->runDue();  // lets go of the cancelled timers' handlers, which hold the rendezvous
  }
}

// The picker concludes on a step 1 as either side does, and answers a concluding step 2 with its
// own, which tells a follower the pair.
TEST_F(RendezvousTest, APickerAnswersTheStepTwoItConcludesOn) {
  ProbePeer first;
  const UdpEndpoint below(boost::asio::ip::make_address("127.0.0.1"), 1);
  Started run{ipx(below, below), ipx(first.endpoint(), first.endpoint())};
  auto& [s, mine, r, o] = run;
  first.send(probeBytes(kId, 2, {mine, first.endpoint()}), mine);
  ASSERT_TRUE(o.waitFor(1, 2000));
  EXPECT_EQ(r->concludedEndpoint(), first.endpoint());
  UdpEndpoint from;
  Probe answer;
  for (int i = 0; i < 10 && (!answer.valid || answer.seq == 0); ++i)
    answer = first.receiveProbe(from, 2000);
  ASSERT_TRUE(answer.valid);
  EXPECT_EQ(answer.seq, 2);
  EXPECT_EQ(from, mine);
}

// Two hosts of two addresses each, their sockets on the any-address: each probe reaches the other
// side from another source, and both sides may complete an exchange at once, each on its own
// pair. The pairs must be one: what each side sends to its peer arrives from the peer the other
// side took.
TEST(RendezvousNamespaceTest, TwoAddressPairsSettleOnOnePath) {
  test::runInNetworkNamespace(test::NetworkNamespaceOptions(), [] {
    test::ScopedConfigurationLocated located;
    for (const char* address :
         {"198.18.0.1/32", "198.18.1.1/32", "198.18.0.2/32", "198.18.1.2/32"}) {
      ASSERT_TRUE(test::ip({"addr", "add", address, "dev", "lo"}));
    }
    const auto at = [](const char* address, uint16_t port) {
      return UdpEndpoint(boost::asio::ip::make_address(address), port);
    };
    // One datagram from `socket` to `to`; the endpoint it came from at `receiver` (late probes
    // of the rendezvous that may still wait there are passed over).
    const auto arrival = [](const std::shared_ptr<udp::socket>& socket, const UdpEndpoint& to,
                            const std::shared_ptr<udp::socket>& receiver) {
      static const uint8_t kData[] = {'d', 'a', 't', 'a'};
      socket->async_send_to(boost::asio::buffer(kData), to,
                            [](const boost::system::error_code&, size_t) {});
      for (int datagrams = 0; datagrams < 50; ++datagrams) {
        auto got = std::make_shared<std::promise<std::pair<UdpEndpoint, bool>>>();
        auto bytes = std::make_shared<std::array<uint8_t, 512>>();
        auto sender = std::make_shared<UdpEndpoint>();
        receiver->async_receive_from(
            boost::asio::buffer(*bytes), *sender,
            [got, bytes, sender](const boost::system::error_code& ec, size_t n) {
              const bool data = !ec && n == sizeof kData &&
                                std::equal(kData, kData + sizeof kData, bytes->begin());
              got->set_value({ec ? UdpEndpoint() : *sender, data});
            });
        auto future = got->get_future();
        if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
          boost::system::error_code ec;
          receiver->cancel(ec);
          future.wait();
          return UdpEndpoint();
        }
        const auto arrived = future.get();
        if (arrived.second) return arrived.first;
        if (arrived.first == UdpEndpoint()) return UdpEndpoint();
      }
      return UdpEndpoint();
    };
    int mismatches = 0;
    for (int round = 0; round < 20; ++round) {
      auto a = test::boundSocket();
      auto b = test::boundSocket();
      const IPXdata ipxA = ipx(at("198.18.0.1", portOf(a)), at("198.18.1.1", portOf(a)));
      const IPXdata ipxB = ipx(at("198.18.0.2", portOf(b)), at("198.18.1.2", portOf(b)));
      auto ra = std::make_shared<Rendezvous>("(a)", kId);
      auto rb = std::make_shared<Rendezvous>("(b)", kId);
      Outcomes oa;
      Outcomes ob;
      ra->asyncConnect(a, ipxA, ipxB, oa.handler());
      rb->asyncConnect(b, ipxB, ipxA, ob.handler());
      ASSERT_TRUE(oa.waitFor(1, 5000));
      ASSERT_TRUE(ob.waitFor(1, 5000));
      ASSERT_FALSE(oa.result(0));
      ASSERT_FALSE(ob.result(0));
      const UdpEndpoint atB =
          arrival(ra->concludedSocket(), ra->concludedEndpoint(), rb->concludedSocket());
      const UdpEndpoint atA =
          arrival(rb->concludedSocket(), rb->concludedEndpoint(), ra->concludedSocket());
      if (atB != rb->concludedEndpoint() || atA != ra->concludedEndpoint()) {
        ++mismatches;
        ADD_FAILURE() << "round " << round << ": a took " << ra->concludedEndpoint()
                      << " and is seen from " << atB << ", b took " << rb->concludedEndpoint()
                      << " and is seen from " << atA;
      }
      boost::system::error_code ec;
      a->close(ec);
      b->close(ec);
    }
    EXPECT_EQ(0, mismatches);
  });
}

TEST(RendezvousBurstPort, StaysInRangeAndVaries) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 20000; ++i) {
    const uint16_t p = Rendezvous::burstPort();
    ASSERT_GE(p, 1024);
    ASSERT_LE(p, 65523);
    seen.insert(p);
  }
  EXPECT_GT(seen.size(), 10000u);
}

TEST(RendezvousStates, TransitionTable) {
  using R = Rendezvous;
  test::expectTransitionTable<uint32_t>(&R::transitionAllowed,
                                        {{R::MADE, "made"}, {R::CONNECTING, "connecting"}, {R::CONCLUDED, "concluded"}},
                                        {{R::MADE, "asyncConnect", R::CONNECTING},
                                         {R::CONNECTING, "the first exchange completed", R::CONCLUDED}});
}

}  // namespace
}  // namespace trelk

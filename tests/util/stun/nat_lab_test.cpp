// Covers util/stun/stun_client.cpp, comm/framing/rendezvous.cpp, comm/framing/transceiver_udp.cpp and
// comm/framing/framing_factory.cpp across the NAT lab's routers (tests/support/nat_lab.cpp).
#include <cstdlib>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/nat_lab.h"
#include "support/network_namespace.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace trelk {
namespace test {
namespace {

// The lab's child gets room for its namespaces, processes and tries.
NetworkNamespaceOptions labOptions() {
  NetworkNamespaceOptions options;
  options.timeoutMs = 240000;
  return options;
}

// Runs `body` with a lab, inside a namespace child of its own (so whatever the lab leaves goes
// with the child); skipped with the reason when the lab cannot be had. The hosts' rendezvous give
// up after `rendezvousTimeoutMs` (0: the configuration's default).
template <typename Body>
void withLab(Body body, int rendezvousTimeoutMs = 0) {
  if (::access("/usr/sbin/stund", X_OK) != 0) GTEST_SKIP() << "stund missing: install stun-server";
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft missing: install nftables";
  runInNetworkNamespace(labOptions(), [&] {
    TempDir dir;
    const char* keep = std::getenv("TRELK_NAT_LAB_DIR");
    std::string prefix;
    {
      NatLab lab(TRELK_NAT_SIDE, keep ? std::string(keep) : dir.str(), rendezvousTimeoutMs);
      prefix = lab.prefix();
      ASSERT_TRUE(lab.ok()) << lab.error();
      body(lab);
      uint64_t inside = 0, outside = 0;
      ASSERT_TRUE(lab.capturedPackets(inside, outside));
      EXPECT_GT(inside, 0u);
      EXPECT_EQ(0u, outside) << "a packet with an address outside 198.18.0.0/15 crossed the public links";
    }
    for (const std::string& ns : NatLab::labNamespaces()) {
      EXPECT_NE(0, ns.compare(0, prefix.size(), prefix)) << "the lab left namespace " << ns;
    }
  });
}

std::string describe(const TryResult& r) {
  return "reached " + std::to_string(r.reached) + " carrier " + r.carrier + " ms " + std::to_string(r.ms) +
         " fds client " + std::to_string(r.client.fdsBefore) + "->" + std::to_string(r.client.fdsAfter) + " server " +
         std::to_string(r.server.fdsBefore) + "->" + std::to_string(r.server.fdsAfter) + " rendezvous ended " +
         std::to_string(r.client.rendezvousMs) + " / " + std::to_string(r.server.rendezvousMs) + " ms " + r.error;
}

// Both sides did their part, and both rendezvous ended by themselves, whichever carrier won.
void expectEnded(const TryResult& r) {
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_GE(r.client.rendezvousMs, 0) << describe(r);
  EXPECT_GE(r.server.rendezvousMs, 0) << describe(r);
}

// A try keeps no descriptors: after each try but the first of its form (which may make what a
// process makes once, such as an io service's reactor), a side holds no more than after the
// one before.
void expectNoneKept(const std::vector<TryResult>& tries) {
  for (size_t i = 1; i < tries.size(); ++i) {
    EXPECT_LE(tries[i].client.fdsAfter, tries[i - 1].client.fdsAfter) << "the client kept descriptors, try " << i;
    EXPECT_LE(tries[i].server.fdsAfter, tries[i - 1].server.fdsAfter) << "the server kept descriptors, try " << i;
  }
}

struct Named {
  NatBehaviour behaviour;
  const char* mapping;
  const char* filtering;
  bool portPreserving;  // a random port is the same by chance once in about 64000 tries
  int ipxType;
};

TEST(NatLab, TheAnalysisNamesEachRoutersBehaviour) {
  const std::vector<Named> table{
      {NatBehaviour::Open, "NO_NAT", "INDEPENDENT", true, 0},
      {NatBehaviour::FullCone, "INDEPENDENT", "INDEPENDENT", true, 0},
      {NatBehaviour::AddressRestricted, "INDEPENDENT", "ADDRESS_DEPENDENT", true, 0},
      {NatBehaviour::PortRestricted, "INDEPENDENT", "PORT_DEPENDENT", true, 0},
      {NatBehaviour::Symmetric, "PORT_DEPENDENT", "PORT_DEPENDENT", false, 7},
      // Without any answer the filtering verdict stays at its strictest.
      {NatBehaviour::DropUdp, "BLOCKED", "PORT_DEPENDENT", false, 0},
  };
  withLab([&](NatLab& lab) {
    for (const Named& n : table) {
      SCOPED_TRACE(behaviourName(n.behaviour));
      std::unique_ptr<NatLab::Side> side = lab.addSide(n.behaviour);
      ASSERT_TRUE(side) << lab.lastError();
      const NatReading r = side->analyse();
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(n.mapping, r.mapping);
      EXPECT_EQ(n.filtering, r.filtering);
      EXPECT_EQ(n.portPreserving, r.portPreserving);
      EXPECT_EQ(n.ipxType, r.ipxType);
    }
  });
}

// A full-cone router maps the host's port to the same public port and lets any outside address
// reach it, but only a port the host has sent from: a datagram to another port stays outside.
// The host sends from one port, an outside address then sends to the other port and to it; the
// host waits for the second (bounded) and finds nothing on the first, which came before it.
TEST(NatLab, AFullConeRouterLetsInOnlyPortsItsHostSentFrom) {
  withLab([&](NatLab& lab) {
    std::unique_ptr<NatLab::Side> side = lab.addSide(NatBehaviour::FullCone);
    ASSERT_TRUE(side) << lab.lastError();
    const std::string probe =
        "import socket, subprocess, sys\n"
        "wan, public = sys.argv[1], sys.argv[2]\n"
        "sent, silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), "
        "socket.socket(socket.AF_INET, "
        "socket.SOCK_DGRAM)\n"
        "sent.bind(('0.0.0.0', 40001)); silent.bind(('0.0.0.0', 40002))\n"
        "sent.sendto(b'out', ('198.18.0.1', 9))\n"
        "sender = ('import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); '\n"
        "          's.sendto(b\"in\", (\"%s\", 40002)); s.sendto(b\"in\", (\"%s\", 40001))' % "
        "(wan, wan))\n"
        "subprocess.run(['ip', 'netns', 'exec', public, 'python3', '-c', sender], check=True, "
        "timeout=10)\n"
        "sent.settimeout(5)\n"
        "try:\n"
        "    sent.recv(16); print('sent-from port: in')\n"
        "except socket.timeout:\n"
        "    print('sent-from port: nothing')\n"
        "silent.setblocking(False)\n"
        "try:\n"
        "    silent.recv(16); print('other port: in')\n"
        "except BlockingIOError:\n"
        "    print('other port: nothing')\n";
    std::string output;
    ASSERT_EQ(0, runProgram({"ip", "netns", "exec", side->hostNamespace(), "python3", "-c", probe,
                             side->wanAddress(), lab.publicNamespace()},
                            "", output, 20000))
        << output;
    EXPECT_EQ("sent-from port: in\nother port: nothing\n", output);
  });
}

TEST(NatLab, EveryPairWithoutASymmetricSidePunchesThroughAndASymmetricPairReachesThePeerByRelay) {
  withLab([&](NatLab& lab) {
    std::vector<std::pair<NatBehaviour, NatBehaviour>> pairs;
    for (NatBehaviour a : matrixBehaviours()) {
      for (NatBehaviour b : matrixBehaviours()) {
        if (a != NatBehaviour::Symmetric && b != NatBehaviour::Symmetric) pairs.emplace_back(a, b);
      }
    }
    const std::vector<PairRun> runs = runPairs(lab, pairs, 3, 0, static_cast<int>(pairs.size()));
    const std::vector<PairRun> symmetric =
        runPairs(lab, {{NatBehaviour::PortRestricted, NatBehaviour::Symmetric}}, 0, 1, 1);
    for (const std::vector<PairRun>* all : {&runs, &symmetric}) {
      for (const PairRun& run : *all) {
        SCOPED_TRACE(std::string(behaviourName(run.client)) + " to " + behaviourName(run.server));
        ASSERT_TRUE(run.error.empty()) << run.error;
        for (const TryResult& r : run.direct) {
          EXPECT_TRUE(r.direct) << describe(r);
          expectEnded(r);
        }
        for (const TryResult& r : run.relay) {
          EXPECT_TRUE(r.reached) << describe(r);
          expectEnded(r);
        }
        expectNoneKept(run.direct);
      }
    }
  });
}

TEST(NatLab, BehindARouterWithoutUdpOnlyTheRelayReachesThePeerAndTheRendezvousEndsInTime) {
  // No UDP passes: every try waits out the rendezvous, so it gets a short time-out.
  const int rendezvousTimeoutMs = 1000;
  const int bound = rendezvousTimeoutMs + 2000;
  const auto body = [&](NatLab& lab) {
    // The direct tries and the relay tries between two pairs of sides of their own, at once.
    const std::vector<std::pair<NatBehaviour, NatBehaviour>> pair{{NatBehaviour::DropUdp, NatBehaviour::FullCone}};
    std::future<std::vector<PairRun>> relayed =
        std::async(std::launch::async, [&] { return runPairs(lab, pair, 0, 2, 1); });
    std::vector<PairRun> runs = runPairs(lab, pair, 2, 0, 1);
    const std::vector<PairRun> relayRuns = relayed.get();
    ASSERT_EQ(1u, runs.size());
    ASSERT_EQ(1u, relayRuns.size());
    ASSERT_TRUE(runs[0].error.empty()) << runs[0].error;
    ASSERT_TRUE(relayRuns[0].error.empty()) << relayRuns[0].error;
    runs[0].relay = relayRuns[0].relay;
    for (const TryResult& r : runs[0].direct) {
      EXPECT_FALSE(r.reached) << describe(r);
      // The framing gives up with its rendezvous: within the time-out and a little scheduling.
      EXPECT_LT(r.ms, bound) << describe(r);
    }
    for (const TryResult& r : runs[0].relay) {
      EXPECT_TRUE(r.reached) << describe(r);
      EXPECT_EQ("relay", r.carrier);
    }
    for (const std::vector<TryResult>* tries : {&runs[0].direct, &runs[0].relay}) {
      for (const TryResult& r : *tries) {
        expectEnded(r);
        // Beside the relay too, the rendezvous gives up within its time-out.
        EXPECT_LT(r.client.rendezvousMs, bound) << describe(r);
        EXPECT_LT(r.server.rendezvousMs, bound) << describe(r);
      }
    }
    expectNoneKept(runs[0].direct);
    expectNoneKept(runs[0].relay);
  };
  withLab(body, rendezvousTimeoutMs);
}

}  // namespace
}  // namespace test
}  // namespace trelk

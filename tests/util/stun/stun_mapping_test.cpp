#include "util/stun/stun_mapping.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/stun/nat_test_support.h"
#include "util/stun/scripted_stun_server.h"
#include "util/trelk_error.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using trelk::test::runInNetworkNamespace;
using trelk::test::waitUntil;
using Request = ScriptedStunServer::Request;

// What the mapping test reported.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<boost::system::error_code, udp::endpoint>> found;
  CallCounter done;
  StunMapping::FoundCallback foundCallback() {
    return [this](const boost::system::error_code& ec, const udp::endpoint& ep) {
      std::lock_guard<std::mutex> lock(mutex);
      found.emplace_back(ec, ep);
    };
  }
  size_t foundCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return found.size();
  }
};

// Requests the server got at socket `i` without change flags.
size_t plainAt(const ScriptedStunServer& s, size_t i) {
  size_t n = 0;
  for (const Request& r : s.requests()) n += (r.socket == i && r.flags == 0) ? 1 : 0;
  return n;
}

const char kNoName[] = "nothing.invalid";  // fails at once: the namespace's resolver is not there

// Latencies: the end, or `now` while there is none, minus the start, in whole milliseconds.
TEST(StunMappingLatency, EndOrNowMinusStartTruncated) {
  using std::chrono::microseconds;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  EXPECT_EQ(12u, spanMilliseconds({start, start + microseconds(12999)}, start + microseconds(99000000)));
  EXPECT_EQ(7u, spanMilliseconds({start, {}}, start + microseconds(7500)));
  EXPECT_EQ(0u, spanMilliseconds({start, {}}, start + microseconds(999)));
  EXPECT_EQ(0u, spanMilliseconds({start, {}}, start - microseconds(5000)));
}

// The answer's MAPPED-ADDRESS differs from its XOR-MAPPED-ADDRESS: XOR is the mapped endpoint and
// the hairpin target (here the socket itself, so the hairpin comes back), and the generic NAT
// ALG flag is set. Also: each follow-up goes where it should, and a server handed in twice is
// asked once.
TEST(StunMapping, XorMappedWinsAndFollowUpsGoWhereTheServerSaid) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    trelk::test::ScopedCaptureLog log;
    ScriptedStunServer server(loopbackQuad());
    server.start([](const Request& r, ScriptedStunServer& s) {
      if (r.socket == 0) {
        s.send(0, bindingAnswer(r.message, at("127.0.0.9", 9), r.from, s.endpoint(3)), r.from);
      } else {
        s.answerClassic(r, 50);  // after the hairpin came back
      }
    });
    auto mapping = std::make_shared<StunMapping>();
    const udp::endpoint own = loopbackOf(*mapping->socket());
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(server.endpoint(0));
    mapping->addServer(server.endpoint(0));
    ASSERT_TRUE(reports.done.waitFor(1));
    EXPECT_EQ(own, mapping->mappedEndpoint());
    EXPECT_TRUE(mapping->genericNatAlg());
    EXPECT_TRUE(mapping->hairpin());
    EXPECT_TRUE(log->waitFor("Mapped ep != xor mapped ep, probably due to generic nat alg."));
    EXPECT_EQ(server.endpoint(0), mapping->workingServer());
    ASSERT_EQ(1u, reports.foundCount());
    EXPECT_FALSE(reports.found[0].first);
    EXPECT_EQ(server.endpoint(0), reports.found[0].second);
    // Changed port: the server's own address with the other port; changed address: exactly as told.
    EXPECT_EQ(1u, plainAt(server, 0));
    EXPECT_EQ(1u, plainAt(server, 1));
    EXPECT_EQ(0u, plainAt(server, 2));
    EXPECT_EQ(1u, plainAt(server, 3));
    EXPECT_EQ(own, mapping->changedPortMapped());
    EXPECT_EQ(own, mapping->changedAddressMapped());
    // After a working server, and after the end, no server is asked any more.
    TestUdp late;
    mapping->addServer(late.endpoint());
    std::vector<uint8_t> bytes;
    udp::endpoint from;
    EXPECT_FALSE(late.receive(bytes, from, 300));
    EXPECT_EQ(std::set<udp::endpoint>{server.endpoint(0)}, mapping->getServerList());
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1, reports.done.count());
  });
}

// Two servers by one host name: the first usable answer wins; the later answer of the other
// changes nothing, not even the mapped endpoint, and gets no follow-ups.
TEST(StunMapping, FirstUsableAnswerOfTwoResolvedServersWins) {
  trelk::test::NetworkNamespaceOptions options = isolatedOptions();
  options.hosts.push_back({"stun.test", {"127.0.0.1", "127.0.0.2"}});
  runInNetworkNamespace(options, [] {
    AnalysisScope scope;
    ScriptedStunServer first({at("127.0.0.1", 3478), at("127.0.0.1", 3479), at("127.0.0.3", 3478), at("127.0.0.3", 3479)});
    // The first answer waits a little: an answer that came before the second address was tried
    // would rightly leave that one untried.
    first.start([](const Request& r, ScriptedStunServer& s) { s.answerClassic(r, r.socket == 0 ? 50 : 300); });
    ScriptedStunServer second({at("127.0.0.2", 3478)});
    second.start([](const Request& r, ScriptedStunServer& s) {
      s.send(0, bindingAnswer(r.message, at("127.0.0.8", 8), boost::none, at("127.0.0.2", 3479)), r.from, 100);
    });
    auto mapping = std::make_shared<StunMapping>();
    const udp::endpoint own = loopbackOf(*mapping->socket());
    Reports reports;
    mapping->doTest("stun.test", reports.foundCallback(), reports.done.callback());
    ASSERT_TRUE(reports.done.waitFor(1));
    EXPECT_EQ(at("127.0.0.1", 3478), mapping->workingServer());
    EXPECT_EQ(own, mapping->mappedEndpoint());
    EXPECT_EQ((std::set<udp::endpoint>{at("127.0.0.1", 3478), at("127.0.0.2", 3478)}), mapping->getServerList());
    EXPECT_EQ(1u, second.requests().size());
    EXPECT_FALSE(mapping->genericNatAlg());
  });
}

// An answer without a changed address records its mapped endpoint but makes no working server;
// only the owner's cancel ends the test, which then reports "Canceled" with an unset endpoint.
TEST(StunMapping, AnswerWithoutChangedAddressPicksNoServer) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server({at("127.0.0.1", 0)});
    server.start([](const Request& r, ScriptedStunServer& s) {
      s.send(0, bindingAnswer(r.message, at("127.0.0.7", 7), boost::none, boost::none), r.from);
    });
    auto mapping = std::make_shared<StunMapping>();
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(server.endpoint(0));
    ASSERT_TRUE(waitUntil([&] { return mapping->mappedEndpoint() == at("127.0.0.7", 7); }));
    EXPECT_TRUE(isUnset(mapping->workingServer()));
    EXPECT_EQ(0u, reports.foundCount());
    EXPECT_EQ(0, reports.done.count());
    mapping->cancel();
    ASSERT_TRUE(reports.done.waitFor(1));
    ASSERT_TRUE(waitUntil([&] { return reports.foundCount() == 1; }));
    EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports.found[0].first);
    EXPECT_TRUE(isUnset(reports.found[0].second));
    mapping->cancel();
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1, reports.done.count());
    EXPECT_EQ(1u, reports.foundCount());
    EXPECT_EQ(1u, server.requests().size());
  });
}

// The test finishes by itself only when the later of the two changed requests ends without
// error: a changed-address request whose send fails at once (a broadcast destination) and a
// changed-port answer after it finish; a changed-port answer and a changed-address request that
// times out later do not.
TEST(StunMapping, FinishesOnlyWhenTheLaterChangedRequestWasAnswered) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server({at("127.0.0.1", 0), at("127.0.0.1", 0)});
    const uint16_t otherPort = server.endpoint(1).port();
    server.start([otherPort](const Request& r, ScriptedStunServer& s) {
      if (r.socket == 0) {
        s.send(0, bindingAnswer(r.message, r.from, boost::none, at("255.255.255.255", otherPort)), r.from);
      } else {
        s.send(1, bindingAnswer(r.message, r.from, boost::none, boost::none), r.from, 100);
      }
    });
    auto mapping = std::make_shared<StunMapping>();
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(server.endpoint(0));
    ASSERT_TRUE(reports.done.waitFor(1));
    EXPECT_FALSE(isUnset(mapping->changedPortMapped()));
    EXPECT_TRUE(isUnset(mapping->changedAddressMapped()));
  });
}

// The order the rule speaks of: the changed-port send refused at once (a drop in this
// namespace's output path), the changed-address answer after it.
TEST(StunMapping, AFailedChangedPortThenAnAnsweredChangedAddressFinishes) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft missing: install nftables";
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server({at("127.0.0.1", 0), at("127.0.0.2", 0)});
    const udp::endpoint changed = server.endpoint(1);
    ASSERT_EQ(0, trelk::test::runProgram({"nft", "add table ip trelkout; add chain ip trelkout out { type filter hook output "
                                                 "priority 0 ; } ; add rule ip trelkout out ip daddr 127.0.0.1 udp dport " +
                                                     std::to_string(changed.port()) + " drop"}));
    server.start([changed](const Request& r, ScriptedStunServer& s) {
      s.send(r.socket, bindingAnswer(r.message, r.from, boost::none, r.socket == 0 ? boost::make_optional(changed) : boost::none),
             r.from, r.socket == 0 ? 0 : 100);
    });
    auto mapping = std::make_shared<StunMapping>();
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(server.endpoint(0));
    ASSERT_TRUE(reports.done.waitFor(1, 2000));  // long before any time-out
    EXPECT_TRUE(isUnset(mapping->changedPortMapped()));
    EXPECT_FALSE(isUnset(mapping->changedAddressMapped()));
  });
}

TEST(StunMapping, ALaterFailedChangedAddressWaitsForCancel) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    // The changed address 127.0.0.2 with the server's other port: nothing listens there.
    ScriptedStunServer server({at("127.0.0.1", 0), at("127.0.0.1", 0)});
    const udp::endpoint changed = at("127.0.0.2", server.endpoint(1).port());
    server.start([changed](const Request& r, ScriptedStunServer& s) {
      s.send(r.socket, bindingAnswer(r.message, r.from, boost::none, r.socket == 0 ? boost::make_optional(changed) : boost::none),
             r.from);
    });
    auto clock = std::make_shared<trelk::test::ManualClock>();
    const trelk::test::ManualClockSweep sweep(clock);
    auto mapping = std::make_shared<StunMapping>(clock);
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(server.endpoint(0));
    ASSERT_TRUE(waitUntil([&] { return !isUnset(mapping->changedPortMapped()); }));
    // The changed-address request times out 3.5 s after it was sent; its failure ends nothing.
    clock->advance(4500);
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(0, reports.done.count());
    mapping->cancel();
    EXPECT_TRUE(reports.done.waitFor(1));
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1, reports.done.count());
  });
}

// cancel() before any answer posts the done report and the working-server report with
// "Canceled", each once, on the shared io service. The request it ends is no failure: no error
// line.
TEST(StunMapping, CancelBeforeAnyAnswer) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    trelk::test::ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    TestUdp silent;
    auto mapping = std::make_shared<StunMapping>();
    Reports reports;
    mapping->doTest(kNoName, reports.foundCallback(), reports.done.callback());
    mapping->addServer(silent.endpoint());
    StunMessage m;
    udp::endpoint from;
    ASSERT_TRUE(silent.receiveMessage(m, from));
    mapping->cancel();
    mapping->cancel();
    ASSERT_TRUE(reports.done.waitFor(1));
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(1, reports.done.count());
    EXPECT_TRUE(reports.done.allOnPool());
    ASSERT_EQ(1u, reports.foundCount());
    EXPECT_EQ(18, reports.found[0].first.value());
    EXPECT_TRUE(isUnset(reports.found[0].second));
    EXPECT_TRUE(log->waitFor("Data recv cancelled"));
    EXPECT_TRUE(log->absent("Data recv failed"));
  });
}

// The mapped endpoint is in place before the follow-ups can end the test: when the changed port
// and changed address answers come at once, on other workers than the first answer, the done
// callback already sees it. (Before, it was stored after the follow-ups were sent, and a NAT lab
// host now and then read an unset endpoint at the end of a finished mapping test.)
TEST(StunMapping, TheMappedEndpointIsKnownWhenFastFollowUpsEndTheTest) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    ScriptedStunServer server(loopbackQuad());
    server.start();
    constexpr int kRounds = 200;
    int unset = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto mapping = std::make_shared<StunMapping>();
      std::mutex mutex;
      std::condition_variable cond;
      bool done = false;
      udp::endpoint seen;
      mapping->doTest(kNoName, [](const boost::system::error_code&, const udp::endpoint&) {}, [&] {
        const udp::endpoint mapped = mapping->mappedEndpoint();
        std::lock_guard<std::mutex> lock(mutex);
        seen = mapped;
        done = true;
        cond.notify_all();
      });
      mapping->addServer(server.endpoint(0));
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) << "round " << round;
      if (isUnset(seen)) ++unset;
    }
    EXPECT_EQ(0, unset) << "of " << kRounds << " finished mapping tests, these had no mapped endpoint yet";
  });
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk

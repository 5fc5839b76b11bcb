#include "util/stun/analyze_stun.h"

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "util/stun/nat_test_support.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using trelk::test::runInNetworkNamespace;

std::string firstLines(const std::string& text, int n) {
  std::istringstream in(text);
  std::string line, out;
  for (int i = 0; i < n && std::getline(in, line); ++i) out += line + "\n";
  return out;
}

// An analysis on a manual clock, ended by its limit once `ready` holds.
std::unique_ptr<AnalyzeSTUN> analyzeUntilTheLimit(const std::function<bool()>& ready = [] {
  return true;
}) {
  const auto clock = std::make_shared<trelk::test::ManualClock>();
  return trelk::test::runToItsLimit(
      *clock, AnalyzeSTUN::kLimit, [clock] { return std::make_unique<AnalyzeSTUN>(clock); }, ready);
}

// A server that takes the requests and never answers: the analysis ends at its 5 s limit, here
// on a manual clock.
TEST(AnalyzeStun, SilentServerEndsAtTheLimitAsBlocked) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope("127.0.0.1");
    // Nothing listens on 127.0.0.1:3478: the requests go unanswered. The result lists the server
    // once a request went there.
    trelk::test::ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    const std::unique_ptr<AnalyzeSTUN> ended = analyzeUntilTheLimit(
        [&log] { return log->waitFor("Sending stun packet to 127.0.0.1:3478"); });
    const AnalyzeSTUN& analysis = *ended;
    const StunResult& r = analysis.result();
    EXPECT_EQ(StunMappingType::BLOCKED, r.mappingType);
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, r.filteringType);
    EXPECT_FALSE(r.missingRouterFirewall);
    std::ostringstream os;
    os << analysis;
    EXPECT_EQ(
        "STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n"
        "Known STUN servers: \n"
        " - 127.0.0.1:3478\n"
        "Fastest responding STUN server : 0.0.0.0:0\n",
        firstLines(os.str(), 4));
  });
}

// A port in the text makes it a host name that does not resolve: no server at all.
TEST(AnalyzeStun, APortInTheServerTextResolvesToNothing) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope("127.0.0.1:3479");
    const std::unique_ptr<AnalyzeSTUN> ended = analyzeUntilTheLimit();
    const AnalyzeSTUN& analysis = *ended;
    std::ostringstream os;
    os << analysis;
    EXPECT_EQ(
        "STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n"
        "Known STUN servers: \n"
        "Fastest responding STUN server : 0.0.0.0:0\n",
        firstLines(os.str(), 3));
    EXPECT_TRUE(analysis.result().servers.empty());
  });
}

// A pool shut down during the analysis never runs the posted completion: the wait for it is
// bounded too, and the result is what was found. On the real clock, with short limits of its own.
TEST(AnalyzeStun, ShutDownPoolEndsTheWaitForTheCompletion) {
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope("127.0.0.1");
    trelk::test::ScopedCaptureLog log;
    Log::enableString("default.trace", __FILE__, __LINE__);
    std::shared_ptr<TrelkIoService> pool = TrelkIoServiceSingleton::instancePtr();
    std::thread stopper([pool, &log] {
      // The analysis is under way once its first request went out.
      EXPECT_TRUE(log->waitFor("Sending stun packet to 127.0.0.1:3478"));
      pool->shutdown();
    });
    const std::chrono::milliseconds limit{2000}, completionLimit{1000};
    const auto start = std::chrono::steady_clock::now();
    AnalyzeSTUN analysis(nullptr, limit, completionLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stopper.join();
    EXPECT_GE(seconds, 3.0);
    EXPECT_LE(seconds, 4.5);
    EXPECT_EQ(StunMappingType::BLOCKED, analysis.result().mappingType);
    EXPECT_TRUE(log->waitFor("STUN analysis: the completion did not run"));
    pool->start(2);  // lets what was queued run and end before the pool goes
    pool->stop();
  });
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk

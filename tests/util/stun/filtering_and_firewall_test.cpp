#include <chrono>
#include <memory>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/stun/scripted_stun_server.h"
#include "util/stun/stun_defect_firewall.h"
#include "util/stun/stun_filtering_test.h"
#include "util/stun/stun_mapping.h"
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using trelk::test::waitUntil;
using Request = ScriptedStunServer::Request;

struct FilteringCase {
  const char* name;
  bool answerChangeIp, answerChangePort;
  StunFilteringType expected;
};

class FilteringTest : public StunFixture {};

TEST_F(FilteringTest, TheAnswersThatGetThroughDecide) {
  const FilteringCase cases[] = {
      {"both", true, true, StunFilteringType::INDEPENDENT},
      {"change IP only", true, false, StunFilteringType::INDEPENDENT},
      {"change port only", false, true, StunFilteringType::ADDRESS_DEPENDENT},
      {"none", false, false, StunFilteringType::PORT_DEPENDENT},
  };
  for (const FilteringCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStunServer server(loopbackQuad());
    server.start([c](const Request& r, ScriptedStunServer& s) {
      if (((r.flags & 0x04) && c.answerChangeIp) || ((r.flags & 0x02) && c.answerChangePort)) s.answerClassic(r);
    });
    auto test = std::make_shared<StunFilteringTest>();
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, test->getFilteringType());  // never PENDING
    test->doTest(server.endpoint(0));
    ASSERT_TRUE(server.waitForRequests(2));
    const auto requests = server.requests();
    EXPECT_EQ(0x06u, requests[0].flags | requests[1].flags);
    EXPECT_NE(requests[0].flags, requests[1].flags);
    if (c.expected != StunFilteringType::PORT_DEPENDENT) {
      EXPECT_TRUE(waitUntil([&] { return test->getFilteringType() == c.expected; }, 5000));
    }
    test->cancel();
    EXPECT_TRUE(drainSharedIo());
    EXPECT_EQ(c.expected, test->getFilteringType());
  }
}

// Records the defect-firewall test's completions.
struct FirewallRun {
  std::mutex mutex;
  std::vector<boost::system::error_code> calls;
  std::function<void(const boost::system::error_code&)> callback() {
    return [this](const boost::system::error_code& ec) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(ec);
    };
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

class DefectFirewallTest : public StunFixture {
 protected:
  // First plain request answered after `firstDelayMs` with the sender as mapped endpoint and the
  // last socket as changed address; the third (at the last socket) with `thirdMapped`, or the
  // sender when unset.
  static ScriptedStunServer::Rule rule(int firstDelayMs, boost::optional<udp::endpoint> thirdMapped) {
    return [firstDelayMs, thirdMapped](const Request& r, ScriptedStunServer& s) {
      if (r.flags != 0) return;  // the both-flags probe is not awaited
      const udp::endpoint changed = s.endpoint(3);
      if (r.socket == 0) {
        s.send(0, bindingAnswer(r.message, r.from, boost::none, changed), r.from, firstDelayMs);
      } else if (r.socket == 3) {
        s.send(3, bindingAnswer(r.message, thirdMapped ? *thirdMapped : r.from, boost::none, boost::none), r.from);
      }
    };
  }
};

// The first plain request is answered by the test itself, once the manual clock has moved by the
// time the request is to take; the pause is then counted on that clock too.
class ManualDefectFirewallTest : public DefectFirewallTest {
 protected:
  ManualDefectFirewallTest() : clock(std::make_shared<trelk::test::ManualClock>()), sweep(clock) {}

  static bool anyRequest(const ScriptedStunServer& server, const std::function<bool(const Request&)>& match) {
    for (const Request& r : server.requests())
      if (match(r)) return true;
    return false;
  }
  static bool isThird(const Request& r) { return r.socket == 3 && r.flags == 0; }

  // Starts the test, lets `firstMs` pass on the clock, answers the first request and returns once
  // the pause has begun (the both-flags probe has reached the server and the answer is handled).
  void runUntilThePause(ScriptedStunServer& server, int firstMs) {
    test = StunDefectFirewall::create(clock);
    test->doTest(server.endpoint(0), run.callback());
    ASSERT_TRUE(server.waitForRequests(1));
    clock->advance(firstMs);
    const Request first = server.requests().front();
    ASSERT_EQ(0u, first.socket);
    ASSERT_EQ(0, first.flags);
    server.send(0, bindingAnswer(first.message, first.from, boost::none, server.endpoint(3)), first.from);
    ASSERT_TRUE(waitUntil([&] { return anyRequest(server, [](const Request& r) { return r.flags == 0x06; }); }));
    ASSERT_TRUE(drainSharedIo());
  }

  std::shared_ptr<trelk::test::ManualClock> clock;
  const trelk::test::ManualClockSweep sweep;
  FirewallRun run;
  std::shared_ptr<StunDefectFirewall> test;
};

// Answers the third request only; the first is the test's.
ScriptedStunServer::Rule answerTheThird() {
  return [](const Request& r, ScriptedStunServer& s) {
    if (r.socket == 3 && r.flags == 0)
      s.send(3, bindingAnswer(r.message, r.from, boost::none, boost::none), r.from);
  };
}

TEST_F(ManualDefectFirewallTest, ThePauseIsTwiceTheFirstRequestsTime) {
  ScriptedStunServer server(loopbackQuad());
  server.start(answerTheThird());
  runUntilThePause(server, 60);  // below the first retransmission (100 ms)
  clock->advance(119);
  ASSERT_TRUE(drainSharedIo());
  EXPECT_FALSE(anyRequest(server, isThird));
  clock->advance(1);
  ASSERT_TRUE(waitUntil([&] { return anyRequest(server, isThird); }));
  ASSERT_TRUE(waitUntil([&] { return run.count() == 1; }));
  EXPECT_EQ(boost::system::errc::operation_canceled, run.calls[0].value());
  EXPECT_EQ(boost::optional<bool>(false), test->isDefectFirewall(false));
  EXPECT_EQ(boost::none, test->isDefectFirewall(true));  // symmetric NAT: no verdict
  EXPECT_TRUE(drainSharedIo());
  EXPECT_EQ(1u, run.count());
}

TEST_F(ManualDefectFirewallTest, CancelDuringThePauseSendsNoThirdRequest) {
  ScriptedStunServer server(loopbackQuad());
  server.start(answerTheThird());
  runUntilThePause(server, 90);  // a pause of 180 ms
  test->cancel();
  test->cancel();
  ASSERT_TRUE(waitUntil([&] { return run.count() == 1; }));
  clock->advance(1000);  // well past the end of the pause
  EXPECT_TRUE(drainSharedIo());
  EXPECT_FALSE(anyRequest(server, isThird));
  EXPECT_EQ(1u, run.count());
  EXPECT_EQ(boost::none, test->isDefectFirewall(false));
}

TEST_F(DefectFirewallTest, AnotherThirdMappingIsADefectFirewall) {
  ScriptedStunServer server(loopbackQuad());
  server.start(rule(0, at("127.0.0.1", 9)));
  auto test = StunDefectFirewall::create();
  FirewallRun run;
  test->doTest(server.endpoint(0), run.callback());
  ASSERT_TRUE(waitUntil([&] { return run.count() == 1; }));
  EXPECT_EQ(boost::optional<bool>(true), test->isDefectFirewall(false));
  EXPECT_EQ(boost::none, test->isDefectFirewall(true));
}

TEST_F(DefectFirewallTest, NoFirstAnswerEndsWithoutVerdict) {
  trelk::test::ScopedCaptureLog log;
  TestUdp silent;
  auto clock = std::make_shared<trelk::test::ManualClock>();
  const trelk::test::ManualClockSweep sweep(clock);
  auto test = StunDefectFirewall::create(clock);
  FirewallRun run;
  test->doTest(silent.endpoint(), run.callback());
  // 3.5 s of retransmissions.
  clock->advance(3499);
  EXPECT_TRUE(drainSharedIo());
  EXPECT_EQ(0u, run.count());
  clock->advance(1);
  ASSERT_TRUE(waitUntil([&] { return run.count() == 1; }, 2000));
  EXPECT_TRUE(log->waitFor("could not get response from stunserver."));
  EXPECT_EQ(boost::none, test->isDefectFirewall(false));
  EXPECT_TRUE(drainSharedIo());
  EXPECT_EQ(1u, run.count());
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk

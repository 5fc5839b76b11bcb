// Covers util/clock.cpp and tests/support/manual_clock.h.
#include "util/clock.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;
using test::waitUntil;

TEST(ManualClockTest, AdvanceRunsDueHandlersInDeadlineOrderOnTheCallersThread) {
  ManualClock clock;
  const auto start = clock.now();
  std::vector<std::string> ran;
  std::vector<int64_t> at;
  auto late = clock.makeTimer();
  auto early = clock.makeTimer();
  auto tie = clock.makeTimer();
  const std::thread::id self = std::this_thread::get_id();
  late->expireAfter(milliseconds(300));
  late->wait([&] {
    ran.push_back("late");
    at.push_back(std::chrono::duration_cast<milliseconds>(clock.now() - start).count());
  });
  early->expireAt(start + milliseconds(100));
  early->wait([&] {
    EXPECT_EQ(self, std::this_thread::get_id());
    ran.push_back("early");
    at.push_back(std::chrono::duration_cast<milliseconds>(clock.now() - start).count());
  });
  tie->expireAt(start + milliseconds(300));
  tie->wait([&] { ran.push_back("tie"); });

  clock.advance(99);
  EXPECT_TRUE(ran.empty());
  clock.advance(1);
  ASSERT_EQ((std::vector<std::string>{"early"}), ran);
  clock.advance(500);
  EXPECT_EQ((std::vector<std::string>{"early", "late", "tie"}), ran);
  EXPECT_EQ((std::vector<int64_t>{100, 300}), at);
  EXPECT_EQ(start + milliseconds(600), clock.now());
  EXPECT_EQ(0u, clock.waiting());
}

TEST(ManualClockTest, AHandlerArmedByAHandlerRunsInTheSameAdvanceWhenDue) {
  ManualClock clock;
  auto timer = clock.makeTimer();
  int runs = 0;
  std::function<void()> tick = [&] {
    ++runs;
    timer->expireAfter(milliseconds(100));
    timer->wait(tick);
  };
  timer->expireAfter(milliseconds(100));
  timer->wait(tick);
  clock.advance(350);
  EXPECT_EQ(3, runs);
  EXPECT_TRUE(timer->waiting());
  EXPECT_EQ(clock.now() + milliseconds(50), timer->expiry());
  timer->cancel();
}

TEST(ManualClockTest, CancelRearmAndDestructionDropTheWaitingHandler) {
  struct Case {
    const char* name;
    void (*drop)(std::unique_ptr<Timer>& timer);
  } cases[] = {
      {"cancel", [](std::unique_ptr<Timer>& t) { t->cancel(); }},
      {"new deadline", [](std::unique_ptr<Timer>& t) { t->expireAfter(milliseconds(10000)); }},
      {"destroyed", [](std::unique_ptr<Timer>& t) { t.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto timer = clock.makeTimer();
    auto owner = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owner;
    bool ran = false;
    timer->expireAfter(milliseconds(100));
    timer->wait([&ran, owner] { ran = true; });
    owner.reset();
    c.drop(timer);
    EXPECT_FALSE(ran);
    clock.advance(1000);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "the dropped handler is destroyed by the next advance";
  }
}

TEST(ManualClockTest, ADeadlineInThePastIsDueAtTheNextAdvance) {
  ManualClock clock;
  auto timer = clock.makeTimer();
  bool ran = false;
  timer->expireAt(clock.now() - milliseconds(5));
  timer->wait([&] { ran = true; });
  EXPECT_FALSE(ran) << "never inside wait()";
  clock.runDue();
  EXPECT_TRUE(ran);
}

TEST(ManualClockTest, AdvanceToNextStopsAtEachDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  auto a = clock.makeTimer();
  auto b = clock.makeTimer();
  int runs = 0;
  a->expireAfter(milliseconds(15000));
  a->wait([&] { ++runs; });
  b->expireAfter(milliseconds(8000));
  b->wait([&] { ++runs; });
  EXPECT_EQ(start + milliseconds(8000), clock.nextDeadline());
  EXPECT_TRUE(clock.advanceToNext());
  EXPECT_EQ(1, runs);
  EXPECT_EQ(start + milliseconds(8000), clock.now());
  EXPECT_TRUE(clock.advanceToNext());
  EXPECT_EQ(2, runs);
  EXPECT_FALSE(clock.advanceToNext());
  EXPECT_EQ(15000, clock.nowMs() - std::chrono::duration_cast<milliseconds>(start.time_since_epoch()).count());
}

// The real clock stays covered on real time: short deadlines on the shared pool.
class RealClockTest : public ::testing::Test {
 protected:
  void TearDown() override { TrelkIoServiceSingleton::cleanup(); }
  test::ScopedConfigurationLocated located_;
};

TEST_F(RealClockTest, AHandlerRunsOnThePoolAfterItsDeadline) {
  std::shared_ptr<Clock> clock = realClock();
  auto timer = clock->makeTimer();
  const auto armed = clock->now();
  std::atomic<bool> ran{false};
  std::atomic<int64_t> waited{0};
  const std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> otherThread{false};
  timer->expireAfter(milliseconds(20));
  timer->wait([&] {
    waited = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - armed).count();
    otherThread = std::this_thread::get_id() != self;
    ran = true;
  });
  EXPECT_TRUE(timer->waiting());
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }, 10000));
  EXPECT_GE(waited.load(), 20);
  EXPECT_TRUE(otherThread.load());
  EXPECT_FALSE(timer->waiting());
}

TEST_F(RealClockTest, ACancelledHandlerNeverRunsEvenWhenItsCompletionWasQueued) {
  // One worker, held at a gate: the due timers' completions queue up behind it.
  auto pool = TrelkIoService::createStarted("clock_test", 1);
  std::shared_ptr<Clock> clock = realClockOn(*pool);
  test::Gate gate;
  boost::asio::post(*pool, [&gate] { gate.wait(); });
  std::atomic<int> ran{0};
  std::vector<std::weak_ptr<int>> watches;
  {
    std::vector<std::unique_ptr<Timer>> timers;
    for (int i = 0; i < 20; ++i) {
      timers.push_back(clock->makeTimer());
      auto owner = std::make_shared<int>(i);
      watches.push_back(owner);
      timers.back()->expireAt(clock->now());
      timers.back()->wait([&ran, owner] { ++ran; });
    }
    std::this_thread::yield();
    for (size_t i = 0; i < timers.size(); ++i) {
      if (i % 2 == 0) timers[i]->cancel();
      EXPECT_FALSE(timers[i]->waiting() && i % 2 == 0);
    }
    // The odd ones are destroyed while waiting.
  }
  std::atomic<bool> done{false};
  boost::asio::post(*pool, [&done] { done = true; });
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return done.load(); }, 10000));
  pool->stop();
  EXPECT_EQ(0, ran.load());
  for (const auto& watch : watches) EXPECT_TRUE(watch.expired());
}

TEST_F(RealClockTest, TimersOnAGivenIoServiceRunThere) {
  auto pool = TrelkIoService::createStarted("clock_test", 1);
  std::shared_ptr<Clock> clock = realClockOn(*pool);
  std::atomic<bool> ran{false};
  {
    auto timer = clock->makeTimer();
    timer->expireAfter(milliseconds(1));
    timer->wait([&] { ran = true; });
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }, 10000));
  }
  pool->stop();
}

}  // namespace
}  // namespace trelk

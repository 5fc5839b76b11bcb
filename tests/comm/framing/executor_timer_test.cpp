// util/clock.cpp and tests/support/manual_clock.h: timers made on a connection's executor run their
// handlers there, one at a time with its other handlers; the manual clock's advance returns once
// they have run.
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
#include "util/clock.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace {

using test::waitUntil;

class ExecutorTimer : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    test::ConfigurationAccess::markLocated();
    test::ConfigurationAccess::resetToDefaults();
    executor_ = std::make_unique<SerialExecutor>(boost::asio::make_strand(TrelkIoServiceSingleton::instance()));
    if (GetParam() == "manual") {
      manual_ = std::make_shared<test::ManualClock>();
      clock_ = manual_;
    } else {
      clock_ = realClock();
    }
  }
  // Lets the timers armed so far fall due.
  void elapse() {
    if (manual_) manual_->advance(10);
  }

  std::unique_ptr<SerialExecutor> executor_;
  std::shared_ptr<test::ManualClock> manual_;
  std::shared_ptr<Clock> clock_;
};

TEST_P(ExecutorTimer, HandlersRunOnTheExecutorNeverBesideItsOtherHandlers) {
  constexpr int kTimers = 20;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> onExecutor{0};
  std::atomic<int> ran{0};
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    // Long enough for another thread to come in, were it let in.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    inside.fetch_sub(1);
  };
  std::vector<std::unique_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(clock_->makeTimer(*executor_));
    timers.back()->expireAfter(std::chrono::milliseconds(1));
    timers.back()->wait([&, this] {
      if (executor_->running_in_this_thread()) ++onExecutor;
      enter();
      ++ran;
    });
  }
  // The executor's other work, posted from another thread meanwhile.
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) {
      boost::asio::post(*executor_, enter);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  elapse();
  if (manual_) {
    // advance has waited for every handler it ran.
    EXPECT_EQ(ran, kTimers);
  }
  EXPECT_TRUE(waitUntil([&] { return ran == kTimers; }, 5000));
  stop = true;
  poster.join();
  // What the poster queued has run once this marker has: nothing is left to touch the test's state.
  std::atomic<bool> drained{false};
  boost::asio::post(*executor_, [&] { drained = true; });
  ASSERT_TRUE(waitUntil([&] { return drained.load(); }, 5000));
  EXPECT_EQ(onExecutor, kTimers);
  EXPECT_EQ(overlaps, 0);
}

TEST_P(ExecutorTimer, DroppedHandlerIsDestroyedAfterTheCancelAndNeverRuns) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> weak = token;
  std::atomic<bool> ran{false};
  std::unique_ptr<Timer> timer = clock_->makeTimer(*executor_);
  timer->expireAfter(std::chrono::milliseconds(1));
  timer->wait([token, &ran] { ran = true; });
  token.reset();
  timer->cancel();
  // Not inside the cancel: the handler's share goes later, where the clock runs what it dropped.
  elapse();
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5000));
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Clocks, ExecutorTimer, ::testing::Values("real", "manual"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace trelk

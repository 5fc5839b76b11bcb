/*
 * Runs a FramingKeepAlive against a target that records its commands, heartbeats and time-outs.
 * Most tests use a manual clock: they start the keep-alive, move the clock in small steps until
 * the target has seen what they wait for, and measure times on that same clock. The other two
 * leave the clock argument out and poll in real time. Tests end by stopping the keep-alive, except
 * the one that checks that it goes away by itself.
 */
#include "comm/framing/framing_keep_alive.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"

namespace trelk {
namespace {

// The callbacks may run on another thread than the test, so they and the two count methods take
// the mutex. `result` is the answer to each command and is set before the keep-alive starts.
struct RecordingTarget : KeepAliveTarget {
  FramingCodes::result_t sendKeepAliveCommand(const uint8_t (&command)[8]) override {
    std::lock_guard<std::mutex> lock(mutex);
    commands.emplace_back(command, command + 8);
    return result;
  }
  void onKeepAliveHeartBeat() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++heartbeats;
  }
  void onKeepAliveTimeOut() override {
    std::lock_guard<std::mutex> lock(mutex);
    // Stamped inside the callback, so the measured time does not include the wait until the test
    // notices the time-out.
    timedOutAt = clock->now();
    ++timeOuts;
  }
  size_t commandCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return commands.size();
  }
  int timeOutCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return timeOuts;
  }

  std::mutex mutex;
  std::vector<std::vector<uint8_t>> commands;
  int heartbeats = 0;
  int timeOuts = 0;
  // The clock the keep-alive runs on, which stamps the time-out.
  std::shared_ptr<Clock> clock = realClock();
  Clock::TimePoint timedOutAt;
  FramingCodes::result_t result = FramingCodes::SUCCESS;
};

using test::waitUntil;

class FramingKeepAliveTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

// The keep-alive's timers on a manual clock, their handlers run by its moves.
class ManualKeepAliveTest : public FramingKeepAliveTest {
 protected:
  // The target must share the fixture's clock: its default is the real one, whose time points
  // cannot be compared with those of the manual clock.
  std::shared_ptr<RecordingTarget> recordingTarget() {
    auto target = std::make_shared<RecordingTarget>();
    target->clock = clock;
    return target;
  }
  // Moves the clock in steps of `step` ms until `done` holds, at most `maxSteps` of them.
  bool advanceUntil(const std::function<bool()>& done, int64_t step, int maxSteps = 1000) {
    // The condition is looked at before each step, so nothing moves if it holds already, and once
    // more after the last. With steps of 10 ms the default limit is 10 s of manual time.
    for (int i = 0; i < maxSteps && !done(); ++i) clock->advance(step);
    return done();
  }
  static double secondsBetween(Clock::TimePoint from, Clock::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
  }

  // Declared before the sweep, which is built from it: members are initialised in this order and
  // destroyed in reverse.
  const std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  // Drops the handlers the keep-alive's stop cancelled, which hold it and so the clock.
  const test::ManualClockSweep sweep{clock};
};

TEST_F(ManualKeepAliveTest, QuietIntervalsSendCountedCommands) {
  auto target = recordingTarget();
  auto k = FramingKeepAlive::create("(ka)", target, clock);
  k->startKeepAlive(50, 400);
  ASSERT_TRUE(advanceUntil([&] { return target->commandCount() >= 3; }, 10));
  k->stop();
  // The fields are read directly below, so the test takes the lock itself. Calling commandCount
  // while holding it would lock the same mutex twice.
  std::lock_guard<std::mutex> lock(target->mutex);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(target->commands[i], (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)}));
  // Three commands take at least four heartbeats, so not every heartbeat comes with a command.
  EXPECT_GE(target->heartbeats, 4);
}

TEST_F(ManualKeepAliveTest, FailedSendStopsHeartbeats) {
  auto target = recordingTarget();
  // Set before the start, so that the very first command fails. The 200 ms that follow would hold
  // six more intervals of 30 ms.
  target->result = FramingCodes::SEND_FAIL;
  auto k = FramingKeepAlive::create("(ka)", target, clock);
  k->startKeepAlive(30, 200);
  ASSERT_TRUE(advanceUntil([&] { return target->commandCount() >= 1; }, 10));
  clock->advance(200);  // room for a wrong second one
  EXPECT_EQ(target->commandCount(), 1u);
  k->stop();
}

TEST_F(ManualKeepAliveTest, SilenceAfterReceivingClosesAfterTheTimeOut) {
  auto target = recordingTarget();
  auto k = FramingKeepAlive::create("(ka)", target, clock);
  k->startKeepAlive(100, 300);
  k->registerReceiving();
  const auto last = clock->now();
  ASSERT_TRUE(advanceUntil([&] { return target->timeOutCount() == 1; }, 10));
  const double after = secondsBetween(last, target->timedOutAt);
  // The time-out is 300 ms after the last receipt. The lower bound allows 10 ms less for rounding,
  // the upper one 200 ms more, which is two intervals.
  EXPECT_GE(after, 0.29);
  EXPECT_LT(after, 0.5);
  // The time-out ends the activity but leaves the setting: the keep-alive is still enabled, only
  // no longer active.
  EXPECT_FALSE(k->activeKeepAlive());
  EXPECT_TRUE(k->enabledKeepAlive());
  k->stop();
}

// Receipts keep moving the deadline while the timer waits on: steady traffic for longer than the
// time-out closes nothing, and the time-out still counts from the last receipt.
TEST_F(ManualKeepAliveTest, ReceiptsMoveTheDeadlineUntilSilence) {
  auto target = recordingTarget();
  auto k = FramingKeepAlive::create("(ka)", target, clock);
  k->startKeepAlive(100, 300);
  auto last = clock->now();
  // Sixteen rounds of 50 ms make 800 ms, well over twice the time-out, with no gap longer than 50
  // ms. `last` is taken before the advance, so 50 ms of silence have already passed when the loop
  // ends.
  for (int i = 0; i < 16; ++i) {
    k->registerReceiving();
    last = clock->now();
    clock->advance(50);
  }
  EXPECT_EQ(target->timeOutCount(), 0);
  ASSERT_TRUE(advanceUntil([&] { return target->timeOutCount() == 1; }, 10));
  const double after = secondsBetween(last, target->timedOutAt);
  EXPECT_GE(after, 0.29);
  EXPECT_LT(after, 0.5);
  k->stop();
}

TEST_F(FramingKeepAliveTest, GoneFramingStopsTheKeepAlive) {
  auto target = std::make_shared<RecordingTarget>();
  auto k = FramingKeepAlive::create("(ka)", target);
  target.reset();
  k->startKeepAlive(20, 100);
  // A weak pointer lets the test see the keep-alive go without keeping it alive itself.
  std::weak_ptr<FramingKeepAlive> weak = k;
  k.reset();
  // Its pending handlers held it; the first quiet heartbeat finds the framing gone and stops.
  EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5000));
}

TEST_F(FramingKeepAliveTest, ConfigurationLines) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::FRAMING, LogMask::INFO | LogMask::WARN, __FILE__, __LINE__);
  auto target = std::make_shared<RecordingTarget>();
  struct Case {
    unsigned interval, timeOut;
    bool warning;
    bool disabled;
  };
  // With an interval of 5000 a time-out of 10000 or 60000 brings the warning and 13000 does not,
  // so it can be both too short and too long. An interval of 0 switches the keep-alive off and
  // brings no warning.
  for (const Case& c : {Case{5000, 10000, true, false}, Case{5000, 60000, true, false},
                        Case{5000, 13000, false, false}, Case{0, 3000, false, true}}) {
    log->clear();
    auto k = FramingKeepAlive::create("(ka)", target);
    k->startKeepAlive(c.interval, c.timeOut);
    const char* last = c.disabled ? "KeepAlive sending/checking disabled" : "KeepAlive-interval/timeout";
    ASSERT_TRUE(log->waitFor(last)) << c.interval << "/" << c.timeOut;
    // The warning's absence is checked too, so everything logged so far must have reached the
    // capture before hasNow looks.
    ASSERT_TRUE(log->flush());
    EXPECT_EQ(log->hasNow("values may create connection problems"), c.warning)
        << c.interval << "/" << c.timeOut;
    k->stop();
  }
}

}  // namespace
}  // namespace trelk

#include "util/nice_wait.h"

#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace trelk {
namespace {

TEST(NiceWait, BackOffSchedule) {
  // Yields for the first two calls, then 2, 2, 4, 4 and 8 milliseconds from then on.
  const uint32_t expected[] = {0, 0, 2, 2, 4, 4, 8, 8, 8, 8};
  for (uint32_t call = 0; call < 10; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(expected[call], detail::niceWaitSleepMs(call, 1000));
  }
  EXPECT_EQ(8u, detail::niceWaitSleepMs(4000000000u, 1000));
  // Never past the deadline: with 3 ms left the fifth call sleeps 3, not 4.
  EXPECT_EQ(3u, detail::niceWaitSleepMs(4, 3));
  EXPECT_EQ(0u, detail::niceWaitSleepMs(6, 0));
}

TEST(NiceWait, ZeroWaitTimesOutAtOnce) {
  NiceWait wait(0);
  EXPECT_TRUE(wait.timeOut());
  EXPECT_TRUE(wait.timeOut());
}

TEST(NiceWait, PollsUntilTheDeadline) {
  const auto begin = std::chrono::steady_clock::now();
  NiceWait wait(100);
  EXPECT_LE(wait.timePassed(), 1u);
  int falses = 0;
  // Bounded: a correct wait ends after about 20 calls.
  while (!wait.timeOut() && falses < 100000) ++falses;
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(falses, 8);
  EXPECT_LT(falses, 100000);
  EXPECT_GE(elapsed, std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_GE(wait.timePassed(), 100u);
}

TEST(NiceWait, ExtendMovesTheDeadline) {
  NiceWait wait(0);
  wait.extend(50);
  EXPECT_FALSE(wait.timeOut());
  wait.extend(0);
  EXPECT_TRUE(wait.timeOut());
}

TEST(NiceWait, Prints) {
  NiceWait wait(1000);
  EXPECT_FALSE(wait.timeOut());
  std::ostringstream os;
  os << std::hex << wait;
  const std::string text = os.str();
  const int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  // "(1," start "-" deadline ")" with the deadline 1000 ms after the start.
  ASSERT_EQ("(1,", text.substr(0, 3));
  const size_t dash = text.find('-');
  ASSERT_NE(std::string::npos, dash);
  const int64_t start = std::stoll(text.substr(3, dash - 3));
  const int64_t deadline = std::stoll(text.substr(dash + 1));
  EXPECT_EQ(')', text.back());
  EXPECT_LE(start, startMs);
  EXPECT_GE(start, startMs - 1000);
  EXPECT_GE(deadline - start, 999);
  EXPECT_LE(deadline - start, 1001);
}

TEST(NiceWait, PausesOnAGivenClock) {
  auto clock = std::make_shared<test::ManualClock>();
  const auto start = clock->now();
  // On its own thread: each pause waits until the test moves the clock on.
  auto calls = std::async(std::launch::async, [clock] {
    NiceWait wait(30, clock);
    int falses = 0;
    while (!wait.timeOut()) ++falses;
    return falses;
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    if (!clock->advanceToNext()) std::this_thread::yield();
  }
  // Pauses of 0, 0, 2, 2, 4, 4, 8, 8 and the 2 ms left: 9 waits, exactly 30 ms.
  EXPECT_EQ(9, calls.get());
  EXPECT_EQ(std::chrono::milliseconds(30), clock->now() - start);
}

}  // namespace
}  // namespace trelk

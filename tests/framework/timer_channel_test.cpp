#include "framework/timer_channel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "framework/automata_list.h"
#include "support/manual_clock.h"
#include "support/test_actors.h"

namespace trelk {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class TimerChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    list = AutomataList::create("timers", 1);
    timer = TimerChannel::create(list, 1);
    list->setTimerChannel(timer);
    actor = probe(AutomataId('t', 1, 0));
    ASSERT_TRUE(list->insertAutomata(actor));
    ASSERT_TRUE(list->start());
  }
  void TearDown() override {
    list->stop();
    timer->stop();
    list->join();
  }
  boost::shared_ptr<Message> numbered(int n) {
    return boost::make_shared<NumberedMessage>(actor->getAutomataId(), n);
  }
  bool seen(int n) const {
    const auto s = actor->seen();
    return std::find(s.begin(), s.end(), n) != s.end();
  }

  boost::shared_ptr<AutomataList> list;
  boost::shared_ptr<TimerChannel> timer;
  boost::shared_ptr<ProbeAutomata> actor;
};

TEST_F(TimerChannelTest, MessagesArriveInDueOrderNotBeforeTheirTime) {
  // Written by the worker, read here: under one lock.
  std::mutex mutex;
  std::vector<steady_clock::time_point> arrived(4);
  int count = 0;
  actor->onEvent = [&](const boost::shared_ptr<Message>& m) {
    std::lock_guard<std::mutex> lock(mutex);
    arrived[boost::static_pointer_cast<NumberedMessage>(m)->number] = steady_clock::now();
    ++count;
  };
  const int delays[] = {0, 30, 60, 90};  // message n is due delays[n] after it was registered
  // Each message's due time lies between the clock read before and after its registration: a
  // test thread held up between two registrations moves the later one's due time on.
  std::vector<steady_clock::time_point> earliest(4), latest(4);
  for (int n : {3, 1, 2}) {
    earliest[n] = steady_clock::now() + milliseconds(delays[n]);
    EXPECT_TRUE(timer->registerTimedMessage(delays[n], numbered(n)));
    latest[n] = steady_clock::now() + milliseconds(delays[n]);
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return count == 3;
  }));
  const std::vector<int> seen = actor->seen();
  ASSERT_EQ(seen.size(), 3u);
  const auto position = [&](int n) { return std::find(seen.begin(), seen.end(), n) - seen.begin(); };
  for (int a = 1; a <= 3; ++a) {
    for (int b = 1; b <= 3; ++b) {
      // Whenever one is surely due before the other, it comes first.
      if (latest[a] < earliest[b]) {
        EXPECT_LT(position(a), position(b)) << a << " before " << b;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (int n = 1; n <= 3; ++n) EXPECT_GE(arrived[n], earliest[n]) << n;
  EXPECT_EQ(timer->pending(), 0u);
}

TEST_F(TimerChannelTest, CancelledMessageIsNeverPosted) {
  TimerChannel::Handle cancelled = timer->registerTimedMessage(20, numbered(1));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(timer->cancel(cancelled));
  EXPECT_FALSE(timer->cancel(cancelled));
  EXPECT_FALSE(timer->cancel(TimerChannel::Handle()));
  TimerChannel::Handle later = timer->registerTimedMessage(60, numbered(2));
  ASSERT_TRUE(waitUntil([&] { return seen(2); }));
  EXPECT_FALSE(seen(1));
  EXPECT_FALSE(timer->cancel(later));  // already posted
  EXPECT_EQ(timer->pending(), 0u);
}

TEST_F(TimerChannelTest, StopCancelsPendingAndRefusesNewMessages) {
  ASSERT_TRUE(timer->registerTimedMessage(30, numbered(1)));
  EXPECT_EQ(timer->pending(), 1u);
  timer->stop();
  timer->stop();
  EXPECT_TRUE(timer->isStopped());
  EXPECT_EQ(timer->pending(), 0u);
  EXPECT_FALSE(timer->registerTimedMessage(0, numbered(2)));
  // Well past its due time, the stopped timer has posted nothing.
  EXPECT_FALSE(waitUntil([&] { return actor->handledMessages() > 0; }, 150));
}

// On a clock of its own, a message is posted when the clock reaches its time, never before, and
// a cancelled or stopped one never.
TEST_F(TimerChannelTest, OnItsClockMessagesArePostedWhenTheClockReachesTheirTime) {
  auto clock = std::make_shared<ManualClock>();
  auto clocked = TimerChannel::create(list, 1, clock);
  ASSERT_TRUE(clocked->registerTimedMessage(1000, numbered(2)));
  ASSERT_TRUE(clocked->registerTimedMessage(500, numbered(1)));
  TimerChannel::Handle cancelled = clocked->registerTimedMessage(700, numbered(9));
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(clocked->registerTimedMessage(-5, numbered(0)));  // due at once
  clock->runDue();
  EXPECT_EQ(clocked->pending(), 3u);
  ASSERT_TRUE(waitUntil([&] { return seen(0); }));
  clock->advance(499);
  EXPECT_EQ(clocked->pending(), 3u);
  clock->advance(1);
  EXPECT_EQ(clocked->pending(), 2u);
  ASSERT_TRUE(waitUntil([&] { return seen(1); }));
  EXPECT_TRUE(clocked->cancel(cancelled));
  clock->advance(499);
  EXPECT_EQ(clocked->pending(), 1u);
  EXPECT_FALSE(seen(2));
  clock->advance(1);
  EXPECT_EQ(clocked->pending(), 0u);
  ASSERT_TRUE(waitUntil([&] { return seen(2); }));
  EXPECT_EQ(actor->seen(), (std::vector<int>{0, 1, 2}));

  ASSERT_TRUE(clocked->registerTimedMessage(100, numbered(3)));
  clocked->stop();
  clock->advance(1000);
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_FALSE(seen(3));
}

TEST_F(TimerChannelTest, NullMessageIsRefused) {
  EXPECT_FALSE(timer->registerTimedMessage(10, nullptr));
}

}  // namespace
}  // namespace test
}  // namespace trelk

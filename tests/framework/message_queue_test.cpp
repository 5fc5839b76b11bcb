#include "framework/message_queue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/concurrent_queue_perfdata.h"

namespace trelk {
namespace test {
namespace {

boost::shared_ptr<Message> message(int n) {
  return boost::make_shared<Message>(AutomataId('q', uint32_t(n), 0), AutomataId());
}

// Pops until the queue ends; what was taken goes to `taken`.
void drain(MessageQueue& queue, std::atomic<int>& taken) {
  boost::shared_ptr<Message> m;
  while (queue.pop(m)) ++taken;
}

// Producers push in bursts and pause, so workers keep falling asleep and must be woken: every
// message reaches a worker, none twice, and each burst is taken while workers wait (no wake-up
// lost between a push and a worker going to sleep).
TEST(MessageQueueTest, EveryMessageReachesAWorkerWhileWorkersSleepAndWake) {
  MessageQueue queue("message queue test");
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back([&] { drain(queue, taken); });

  const int producers = 3, bursts = 50, burst = 40;
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&, p] {
      for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < burst; ++i) ASSERT_TRUE(queue.push(message(p * 100000 + b * 100 + i)));
        // Wait (bounded) until the burst is gone, so the workers go back to sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (queue.size() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      }
    });
  }
  for (auto& t : senders) t.join();
  const int total = producers * bursts * burst;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (taken.load() < total && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(queue.size(), 0u);
  queue.stop();
  for (auto& t : workers) t.join();
  EXPECT_EQ(taken.load(), total);
}

TEST(MessageQueueTest, StopEndsEveryWaitAndHandsOutWhatIsLeftFirst) {
  MessageQueue queue("message queue stop test");
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&] { drain(queue, taken); });
  queue.stop();
  for (auto& t : workers) t.join();  // bounded by the stop: the test's timeout catches a hang
  EXPECT_EQ(taken.load(), 0);

  MessageQueue second("message queue stop test 2");
  ASSERT_TRUE(second.push(message(1)));
  ASSERT_TRUE(second.push(message(2)));
  second.stop();
  EXPECT_FALSE(second.push(message(3)));
  boost::shared_ptr<Message> m;
  ASSERT_TRUE(second.pop(m));
  EXPECT_EQ(m->getAutomataId().id1(), 1u);
  ASSERT_TRUE(second.pop(m));
  EXPECT_EQ(m->getAutomataId().id1(), 2u);
  EXPECT_FALSE(second.pop(m));
}

TEST(MessageQueueTest, ClearDropsWhatIsQueued) {
  MessageQueue queue("message queue clear test");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(message(i)));
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  queue.stop();
  boost::shared_ptr<Message> m;
  EXPECT_FALSE(queue.pop(m));
}

TEST(MessageQueueTest, IsListedInTheQueueRegistryUnderItsName) {
  MessageQueue queue("message queue registry test");
  ASSERT_TRUE(queue.push(message(1)));
  concurrent_queue_perfdata* record = ConcurrentQueueLookupPerfData("message queue registry test");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->watermark(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace trelk

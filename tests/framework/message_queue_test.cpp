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

// A lone consumer takes bursts whole while producers keep pushing: every message once, each
// producer's in the order it pushed them.
TEST(MessageQueueTest, PopAllTakesEveryProducersMessagesOnceAndInOrder) {
  MessageQueue queue("message queue pop all test");
  const int producers = 3, each = 3000;
  std::vector<std::vector<int>> seen(producers);
  std::thread consumer([&] {
    std::vector<boost::shared_ptr<Message>> taken;
    while (queue.popAll(taken)) {
      for (const auto& m : taken) seen[m->getAutomataId().id2()].push_back(int(m->getAutomataId().id1()));
    }
  });
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&queue, p, each] {
      for (int i = 0; i < each; ++i)
        ASSERT_TRUE(queue.push(boost::make_shared<Message>(AutomataId('q', uint32_t(i), uint32_t(p)), AutomataId())));
    });
  }
  for (auto& t : senders) t.join();
  queue.stop();  // what is queued still goes out before the consumer's wait ends
  consumer.join();
  for (int p = 0; p < producers; ++p) {
    ASSERT_EQ(seen[p].size(), size_t(each)) << "producer " << p;
    for (int i = 0; i < each; ++i) {
      ASSERT_EQ(seen[p][i], i) << "producer " << p;
    }
  }
}

TEST(MessageQueueTest, PopAllWaitsForAPushAndEndsWithTheStop) {
  MessageQueue queue("message queue pop all wait test");
  std::vector<boost::shared_ptr<Message>> taken{message(99)};  // emptied by the call
  std::atomic<int> rounds{0};
  std::thread consumer([&] {
    while (queue.popAll(taken)) {
      EXPECT_EQ(taken.size(), 1u);
      ++rounds;
    }
  });
  ASSERT_TRUE(queue.push(message(1)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rounds.load() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(rounds.load(), 1);
  queue.stop();
  consumer.join();
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_FALSE(queue.popAll(taken));
  EXPECT_TRUE(taken.empty());
}

// Single pops from a queue that never runs empty: the taken slots are given back along the way
// and the order stays first in, first out.
TEST(MessageQueueTest, OrderHoldsWhileTakenSlotsAreGivenBack) {
  MessageQueue queue("message queue order test");
  int next = 0, expected = 0;
  for (; next < 100; ++next) ASSERT_TRUE(queue.push(message(next)));
  boost::shared_ptr<Message> m;
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(queue.pop(m));
    ASSERT_EQ(m->getAutomataId().id1(), uint32_t(expected++));
    ASSERT_TRUE(queue.push(message(next++)));
    if (round % 3 == 0) {
      ASSERT_TRUE(queue.push(message(next++)));
    }
  }
  EXPECT_EQ(queue.size(), size_t(next - expected));
  std::vector<boost::shared_ptr<Message>> rest;
  ASSERT_TRUE(queue.popAll(rest));
  ASSERT_EQ(rest.size(), size_t(next - expected));
  for (const auto& r : rest) {
    ASSERT_EQ(r->getAutomataId().id1(), uint32_t(expected++));
  }
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace trelk

#include "base/concurrent_queue_boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/thread/thread.hpp>
#include <json/writer.h>

#include "support/capture_log.h"

namespace {

using trelk::test::ScopedCaptureLog;
using trelk::test::waitUntil;

typedef concurrent_queue_boost<int> IntQueue;

TEST(ConcurrentQueue, StoppedQueueHandsOutWhatItHoldsThenNothing) {
  IntQueue q("three");
  for (int i = 1; i <= 3; ++i) q.push(i);
  q.stop();
  EXPECT_TRUE(q.stopped());
  int v = 0;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(q.pop(v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(q.pop(v));
  EXPECT_FALSE(q.pop_move());
  EXPECT_FALSE(q.try_pop(v, 1000));  // returns at once on a stopped queue
  q.push(4);  // still accepted after the stop
  EXPECT_EQ(q.size(), 1u);
  boost::optional<int> got = q.try_pop_move(1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4);
  EXPECT_EQ(q.perfdata().suspensions(), 0u);
}

TEST(ConcurrentQueue, StopReleasesABlockedConsumer) {
  IntQueue q("blocked");
  std::future<bool> popped = std::async(std::launch::async, [&q] {
    int v = 0;
    return q.pop(v);
  });
  // The consumer counts its wait just before it blocks.
  ASSERT_TRUE(waitUntil([&q] { return q.perfdata().suspensions() == 1; }));
  q.stop();
  ASSERT_EQ(popped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(popped.get());
}

TEST(ConcurrentQueue, BlockedConsumerGetsTheNextPushEvenAfterAClear) {
  IntQueue q("cleared");
  q.push(1);
  q.push(2);
  q.clear();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.perfdata().watermark(), 2u);  // not updated by a clear
  std::future<boost::optional<int>> popped = std::async(std::launch::async, [&q] { return q.pop_move(); });
  ASSERT_TRUE(waitUntil([&q] { return q.perfdata().suspensions() == 1; }));
  q.clear();
  q.push(7);
  ASSERT_EQ(popped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  boost::optional<int> got = popped.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  EXPECT_EQ(q.perfdata().watermark(), 0u);
}

TEST(ConcurrentQueue, TimedPopWaitsAtMostItsTimeAndLogsItsLockLine) {
  ScopedCaptureLog cap;
  trelk::Log::enableEnum(trelk::Log::STUN, trelk::LogMask::QUEUE, __FILE__, __LINE__);
  // The lines go to the handle of the file that uses the queue.
  trelk::LogHandle stunHandle(__FILE__, __LINE__, trelk::Log::STUN);
  IntQueue q("timed", &stunHandle);
  int v = 0;
  EXPECT_FALSE(q.try_pop(v, 0));
  TLOG_WARN << "after zero";
  ASSERT_TRUE(cap->waitFor("after zero"));
  EXPECT_EQ(cap->count("cc lock"), 1u);

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.try_pop(v, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  TLOG_WARN << "after timed";
  ASSERT_TRUE(cap->waitFor("after timed"));
  EXPECT_EQ(cap->count("cc lock"), 3u);
  EXPECT_EQ(cap->count("[______STUN,queue] concurrent_queue_boost.h("), 3u);
  EXPECT_EQ(q.perfdata().suspensions(), 0u);  // timed pops are not counted

  q.push(5);
  ASSERT_TRUE(q.try_pop(v, 0));
  EXPECT_EQ(v, 5);
  std::future<bool> later = std::async(std::launch::async, [&q] {
    int got = 0;
    return q.try_pop(got, 5000) && got == 6;
  });
  q.push(6);
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST(ConcurrentQueue, StopIsLoggedAtTraceOnlyForQueuesWithAHandle) {
  ScopedCaptureLog cap;
  trelk::Log::enableEnum(trelk::Log::DEFAULT, trelk::LogMask::TRACE, __FILE__, __LINE__);
  IntQueue logged("logged");
  IntQueue quiet("quiet", nullptr);
  quiet.stop();
  logged.stop();
  ASSERT_TRUE(cap->waitFor("Concurrent queue stopped"));
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->count("Concurrent queue stopped"), 1u);
  EXPECT_EQ(cap->count("[___DEFAULT,trace] concurrent_queue_boost.h("), 1u);
}

TEST(ConcurrentQueue, StatisticsCountWaitsPushesAndSize) {
  IntQueue q("stats");
  for (int i = 0; i < 4; ++i) q.push(i);
  EXPECT_EQ(q.perfdata().notify_one(), 4u);
  EXPECT_EQ(q.perfdata().watermark(), 4u);
  int v;
  q.pop(v);
  EXPECT_EQ(q.perfdata().watermark(), 3u);
  EXPECT_EQ(q.perfdata().suspensions(), 0u);
  q.clear();
  std::future<bool> popped = std::async(std::launch::async, [&q] {
    int got = 0;
    return q.pop(got);
  });
  ASSERT_TRUE(waitUntil([&q] { return q.perfdata().suspensions() == 1; }));
  q.push(9);
  ASSERT_EQ(popped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(q.perfdata().suspensions(), 1u);
  EXPECT_EQ(q.perfdata().notify_one(), 5u);
  ConcurrentQueueResetSuspendendCounts();
  EXPECT_EQ(q.perfdata().suspensions(), 0u);
  EXPECT_EQ(q.perfdata().notify_one(), 0u);
  EXPECT_EQ(q.perfdata().watermark(), 0u);
}

TEST(ConcurrentQueue, EveryItemGoesToExactlyOneConsumerInPushOrder) {
  boost::shared_ptr<concurrent_queue_interface<int>> q = concurrent_queue_factory<int>::create("many");
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q->push(p * kPerProducer + i);
    });
  }
  std::vector<std::vector<int>> taken(4);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 4; ++c) {
    consumers.emplace_back([&q, &taken, c] {
      int v;
      while (q->pop(v)) taken[c].push_back(v);
    });
  }
  for (std::thread& t : producers) t.join();
  q->stop();
  for (std::thread& t : consumers) t.join();
  std::set<int> all;
  size_t total = 0;
  for (const std::vector<int>& got : taken) {
    total += got.size();
    all.insert(got.begin(), got.end());
    // Each consumer sees each producer's items in the order they were pushed.
    for (int p = 0; p < 3; ++p) {
      int last = -1;
      for (int v : got) {
        if (v / kPerProducer != p) continue;
        EXPECT_GT(v, last);
        last = v;
      }
    }
  }
  EXPECT_EQ(total, size_t(3 * kPerProducer));
  EXPECT_EQ(all.size(), size_t(3 * kPerProducer));
}

TEST(ConcurrentQueue, PopAllTakesEverythingInOrderAndWaitsForTheNextPush) {
  IntQueue q("all");
  for (int i = 1; i <= 5; ++i) q.push(i);
  std::deque<int> got{99};  // emptied first
  ASSERT_TRUE(q.pop_all(got));
  EXPECT_EQ(got, (std::deque<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.perfdata().watermark(), 0u);
  std::future<std::deque<int>> later = std::async(std::launch::async, [&q] {
    std::deque<int> items;
    if (!q.pop_all(items)) items.push_back(-1);
    return items;
  });
  ASSERT_TRUE(waitUntil([&q] { return q.perfdata().suspensions() == 1; }));
  q.push(6);
  ASSERT_EQ(later.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(later.get(), (std::deque<int>{6}));
  q.push(7);
  q.stop();
  ASSERT_TRUE(q.pop_all(got));  // what is queued still comes out after the stop
  EXPECT_EQ(got, (std::deque<int>{7}));
  EXPECT_FALSE(q.pop_all(got));
  EXPECT_TRUE(got.empty());
}

// A blocking wait is an interruption point: an interrupted consumer wakes and ends, unless it
// turned interruption off, in which case it keeps waiting for the next item.
TEST(ConcurrentQueue, BlockingWaitsAreInterruptionPoints) {
  enum class Pop { One, All };
  struct Case {
    Pop pop;
    bool interruptible;
    bool interruptBeforeTheWait;
  };
  const Case cases[] = {
      {Pop::One, true, false},  {Pop::All, true, false},  {Pop::One, true, true},
      {Pop::One, false, false}, {Pop::All, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pop == Pop::One ? "pop" : "pop_all") +
                 (c.interruptible ? " interruptible" : " not interruptible") +
                 (c.interruptBeforeTheWait ? ", flag set before the wait" : ""));
    IntQueue q("interrupted");
    std::atomic<bool> ready{false};
    std::atomic<bool> go{!c.interruptBeforeTheWait};
    std::atomic<int> outcome{0};  // 1 interrupted, 2 got the item
    boost::thread consumer([&] {
      boost::optional<boost::this_thread::disable_interruption> off;
      if (!c.interruptible) off.emplace();
      ready = true;
      while (!go) std::this_thread::yield();
      try {
        int v = 0;
        std::deque<int> items;
        const bool got = c.pop == Pop::One ? q.pop(v) : (q.pop_all(items) && (v = items.front(), true));
        if (got && v == 5) outcome = 2;
      } catch (const boost::thread_interrupted&) {
        outcome = 1;
      }
    });
    ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
    if (c.interruptBeforeTheWait) {
      consumer.interrupt();
      go = true;
    } else {
      ASSERT_TRUE(waitUntil([&q] { return q.perfdata().suspensions() == 1; }));
      consumer.interrupt();
    }
    if (c.interruptible) {
      EXPECT_TRUE(consumer.try_join_for(boost::chrono::seconds(5)));
      EXPECT_EQ(outcome, 1);
    } else {
      // Still waiting; the next item wakes it as usual.
      EXPECT_FALSE(consumer.try_join_for(boost::chrono::milliseconds(50)));
      q.push(5);
      EXPECT_TRUE(consumer.try_join_for(boost::chrono::seconds(5)));
      EXPECT_EQ(outcome, 2);
    }
    // Whatever happened above, the thread ends before the queue goes.
    q.stop();
    consumer.join();
  }
}

// --- Registry ----------------------------------------------------------------------------------

std::string dump(const concurrent_queue_cache& cache) {
  std::ostringstream os;
  os << cache;
  return os.str();
}

TEST(ConcurrentQueueRegistry, EmptyTableHasTheHeaderOnly) {
  concurrent_queue_cache cache;
  EXPECT_EQ(dump(cache),
            "CONCURRENT QUEUES: 0\n"
            "Queue        #suspensions    #notify_one   size\n");
  EXPECT_EQ(cache.dumpAsJson(), Json::Value(Json::arrayValue));
}

TEST(ConcurrentQueueRegistry, TextTableWidensToTheLongestName) {
  concurrent_queue_cache cache;
  concurrent_queue_perfdata longName("a_queue_name_of_25_chars_");
  concurrent_queue_perfdata shortName("q");
  for (int i = 0; i < 3; ++i) longName.queue_will_be_suspended();
  for (int i = 0; i < 12; ++i) longName.queue_will_notify_one();
  longName.set_watermark(1234567);
  shortName.set_watermark(7);
  cache.registerConcurrentQueue(&longName);
  cache.registerConcurrentQueue(&shortName);
  cache.registerConcurrentQueue(&shortName);  // once only
  const bool longFirst = &longName < &shortName;
  const std::string longLine = "a_queue_name_of_25_chars_              3             12 1234567\n";
  const std::string shortLine = "q                                      0              0      7\n";
  EXPECT_EQ(dump(cache), "CONCURRENT QUEUES: 2\n"
                         "Queue                       #suspensions    #notify_one   size\n" +
                             (longFirst ? longLine + shortLine : shortLine + longLine));

  Json::Value json = cache.dumpAsJson();
  ASSERT_EQ(json.size(), 2u);
  const Json::Value& l = json[longFirst ? 0 : 1];
  EXPECT_EQ(l["name"].asString(), "a_queue_name_of_25_chars_");
  EXPECT_EQ(l["type"].asString(), "boost");
  EXPECT_EQ(l["suspensions"].asUInt(), 3u);
  EXPECT_EQ(l["notify_one"].asUInt(), 12u);
  EXPECT_EQ(l["size"].asUInt(), 1234567u);
  EXPECT_EQ(l.getMemberNames().size(), 5u);

  cache.reset_suspendedcounts();
  EXPECT_EQ(longName.suspensions(), 0u);
  EXPECT_EQ(longName.notify_one(), 0u);
  EXPECT_EQ(longName.watermark(), 1234567u);

  cache.unregisterConcurrentQueue(&longName);
  cache.unregisterConcurrentQueue(&longName);
  EXPECT_EQ(cache.dumpAsJson().size(), 1u);
}

TEST(ConcurrentQueueRegistry, LookupFindsTheFirstRecordOfAName) {
  concurrent_queue_cache cache;
  concurrent_queue_perfdata a("twin");
  concurrent_queue_perfdata b("twin");
  cache.registerConcurrentQueue(&a);
  cache.registerConcurrentQueue(&b);
  EXPECT_EQ(cache.lookup("twin"), std::min(&a, &b));
  EXPECT_EQ(cache.lookup("twi"), nullptr);
  EXPECT_NE(dump(cache).find("CONCURRENT QUEUES: 2\n"), std::string::npos);
}

TEST(ConcurrentQueueRegistry, EveryLiveQueueIsInTheProcessRegistry) {
  {
    IntQueue q("registry-test-queue");
    q.addToName("-renamed");
    q.push(1);
    q.push(2);
    concurrent_queue_perfdata* found = ConcurrentQueueLookupPerfData("registry-test-queue-renamed");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &q.perfdata());
    EXPECT_NE(ConcurrentQueueLookupPerfData("LogOutput"), nullptr);

    Json::Value json = ConcurrentQueuePrintCacheDumpAsJson();
    ASSERT_TRUE(json.isArray());
    bool listed = false;
    for (const Json::Value& entry : json) {
      if (entry["name"].asString() == "registry-test-queue-renamed") {
        listed = entry["size"].asUInt() == 2 && entry["notify_one"].asUInt() == 2;
      }
    }
    EXPECT_TRUE(listed) << Json::FastWriter().write(json);
    std::ostringstream os;
    os << TrelkConcurrentQueueCachePrint();
    EXPECT_NE(os.str().find("registry-test-queue-renamed "), std::string::npos);
  }
  EXPECT_EQ(ConcurrentQueueLookupPerfData("registry-test-queue-renamed"), nullptr);
}

TEST(ConcurrentQueueRegistry, ExitGuardReportsLeaksAndEndsTheRegistryForGood) {
  // The guard ends the process-wide registry: it runs in a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScopedCaptureLog cap;
        bool ok = true;
        {
          IntQueue leaking("leaking-queue");
          { InitTrelkConcurrentQueueStats guard; }
          ok = ok && cap->waitFor("LEAKING QUEUES:\nCONCURRENT QUEUES: ");
          ok = ok && cap->hasNow("leaking-queue ");
          ok = ok && ConcurrentQueuePrintCacheDumpAsJson().isNull();
          ok = ok && ConcurrentQueueLookupPerfData("leaking-queue") == nullptr;
        }
        IntQueue late("late-queue");
        concurrent_queue_perfdata record("late-record");
        std::ostringstream os;
        ConcurrentQueuePrintStats(os) << TrelkConcurrentQueueCachePrint();
        ok = ok && os.str().empty() && !ConcurrentQueueRegister(&record) &&
             ConcurrentQueueLookupPerfData("late-queue") == nullptr;
        ConcurrentQueueResetSuspendendCounts();
        ConcurrentQueueUnregister(&record);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

/*
 * Takes a pool of worker threads through start, stop, shutdown and restart, and through being
 * stopped by one of its own workers. Work is posted to the pool like to any asio context, and the
 * tests follow it with promises, gates and polled state under a time limit. Several expectations
 * read the pool's log lines, so those tests set up the log capture before they make the pool. The
 * later tests use the process-wide shared pool, which takes its size from the configuration when
 * it is made and is made anew after a cleanup.
 */
#include "util/trelk_io_service.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/thread_registry.h"
#include "util/trelk_io_cache.h"

namespace trelk {
namespace {

using test::Gate;
using test::waitUntil;

// A capturing log with the pools' info lines enabled.
class PoolLog {
 public:
  PoolLog() { Log::enableString("app.info", __FILE__, __LINE__); }
  test::CaptureLog* operator->() { return &*cap_; }

 private:
  test::ScopedCaptureLog cap_;
};

// Gives the address in the form a stream prints a void pointer, which is how the expected log
// lines identify a pool.
std::string addressOf(const TrelkIoService& pool) {
  std::ostringstream os;
  os << static_cast<const void*>(&pool);
  return os.str();
}

TEST(IoService, StartCountsAndIgnoresASecondStart) {
  PoolLog cap;
  TrelkIoService pool("p");
  EXPECT_EQ(pool.maxThreads(), 0);
  // Asking for zero threads still gives one worker.
  pool.start(0);
  EXPECT_EQ(pool.maxThreads(), 1);
  EXPECT_TRUE(cap->waitFor("IO service " + addressOf(pool) + " started, created 1 IO thread(s) [p]"));
  // The pool is running, so the request for three threads changes nothing: the size stays 1 and
  // the final count finds a single start line.
  pool.start(3);
  EXPECT_EQ(pool.maxThreads(), 1);
  EXPECT_EQ(pool.countRunningThreads(), 1u);
  pool.stop();
  EXPECT_TRUE(cap->waitFor(" stopped, stopped 1 IO thread(s) [p]"));
  EXPECT_EQ(cap->count("started, created"), 1u) << "the second start logged";
}

// A stop without a start still logs its closing line, with a count of 0, but has no thread to
// join.
TEST(IoService, StopOfANeverStartedPool) {
  PoolLog cap;
  TrelkIoService pool("idle");
  pool.stop();
  EXPECT_TRUE(cap->waitFor("IO service " + addressOf(pool) + " stopped, stopped 0 IO thread(s) [idle]"));
  EXPECT_TRUE(cap->absent("Joining "));
}

TEST(IoService, StopDrainsQueuedWorkAndThePoolRestarts) {
  PoolLog cap;
  test::ScopedThreadRegistry registry;
  TrelkIoService pool("drain");
  std::atomic<int> ran{0};
  // Posted to an idle pool: waits for the start.
  for (int i = 0; i < 50; ++i) boost::asio::post(pool, [&ran] { ++ran; });
  // No thread runs the pool yet, so these 50 handlers stay queued; with the 50 posted after the
  // start they make the 100 expected once stop returns.
  EXPECT_EQ(ran.load(), 0);
  pool.start(2);
  for (int i = 0; i < 50; ++i) boost::asio::post(pool, [&ran] { ++ran; });
  pool.stop();
  EXPECT_EQ(ran.load(), 100) << "stop returned before its queued work ran";
  EXPECT_TRUE(cap->waitFor("Joining 2 IO thread(s) [drain]"));
  EXPECT_EQ(pool.maxThreads(), 0);
  EXPECT_EQ(pool.countRunningThreads(), 0u);

  pool.start(2);
  // Both new workers must be seen in the registry first; otherwise the empty state expected at the
  // end could also mean that they had never registered.
  ASSERT_TRUE(waitUntil([] {
    return test::registryState("drain_io_worker_0") == "RUNNING" && test::registryState("drain_io_worker_1") == "RUNNING";
  }));
  std::promise<void> ranAgain;
  boost::asio::post(pool, [&ranAgain] { ranAgain.set_value(); });
  EXPECT_EQ(ranAgain.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.stop();
  EXPECT_EQ(test::registryState("drain_io_worker_0"), "") << "joined workers leave the registry";
}

TEST(IoService, ShutdownLeavesQueuedWorkForTheNextStart) {
  TrelkIoService pool("abandon");
  pool.start(1);
  Gate inFirst, releaseFirst;
  std::atomic<bool> secondRan{false};
  // The pool has one worker, so while this handler waits at its gate the second handler cannot
  // begin.
  boost::asio::post(pool, [&] {
    inFirst.open();
    releaseFirst.wait();
  });
  boost::asio::post(pool, [&] { secondRan = true; });
  ASSERT_TRUE(inFirst.wait());
  // Shutdown needs its own thread: it waits for the worker, which is held until this thread opens
  // the gate further down.
  auto shut = std::async(std::launch::async, [&pool] { pool.shutdown(); });
  // The io service is stopped before the worker leaves its handler, so the second stays queued.
  ASSERT_TRUE(waitUntil([&pool] { return pool.stopped(); }));
  releaseFirst.open();
  ASSERT_EQ(shut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(secondRan.load());
  EXPECT_EQ(pool.maxThreads(), 0);
  // The restart runs the second handler without a new post, which shows that shutdown kept it in
  // the queue.
  pool.start(1);
  EXPECT_TRUE(waitUntil([&] { return secondRan.load(); }));
}

TEST(IoService, StopAndShutdownFromOwnWorkerDoNotDeadlock) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "shutdown" : "stop");
    PoolLog cap;
    auto pool = TrelkIoService::createStarted("self", 3);
    std::promise<void> returned;
    boost::asio::post(*pool, [&] {
      abandon ? pool->shutdown() : pool->stop();
      returned.set_value();
    });
    ASSERT_EQ(returned.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(cap->waitFor("stopped by its own worker, 3 IO thread(s) end unjoined [self]"));
    // The workers end by themselves; the owner's next call joins them and the pool runs again.
    ASSERT_TRUE(waitUntil([&] { return pool->stopped(); }));
    // Two threads are asked for after three, so the "stopped 3" line can only speak of the old
    // workers and the size of 2 of the new ones.
    pool->start(2);
    EXPECT_TRUE(cap->waitFor("stopped, stopped 3 IO thread(s) [self]"));
    EXPECT_EQ(pool->maxThreads(), 2);
    std::promise<void> again;
    boost::asio::post(*pool, [&again] { again.set_value(); });
    EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    pool.reset();  // the destructor stops it from outside
  }
}

// The shared pool reads its size from the configuration.
class SharedPool : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the configuration is still located here.
  // The pool goes first, then the setting returns to 8 for the next test.
  void TearDown() override {
    TrelkIoServiceSingleton::cleanup();
    Configuration::instance->updateItem(1, "ioServiceSingletonWorkers=8");
  }
  test::ScopedConfigurationLocated located_;
};

TEST_F(SharedPool, SizedByConfigurationAndRemadeAfterCleanup) {
  struct Case {
    const char* setting;
    int workers;
  };
  // Zero and negative settings both end up as one worker.
  const Case cases[] = {{"ioServiceSingletonWorkers=8", 8}, {"ioServiceSingletonWorkers=3", 3},
                        {"ioServiceSingletonWorkers=0", 1}, {"ioServiceSingletonWorkers=-4", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(Configuration::instance->updateItem(1, c.setting));
    // The setting counts when the pool is made, so it has to be updated before this first lookup.
    std::shared_ptr<TrelkIoService> pool = TrelkIoServiceSingleton::instancePtr();
    EXPECT_EQ(pool->maxThreads(), c.workers);
    EXPECT_EQ(&TrelkIoServiceSingleton::instance(), &pool->getIoService());
    EXPECT_EQ(TrelkIoServiceSingleton::instancePtr(), pool);
    std::promise<void> ran;
    boost::asio::post(TrelkIoServiceSingleton::instance(), [&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    TrelkIoServiceSingleton::cleanup();
    EXPECT_EQ(pool->maxThreads(), 0) << "cleanup shuts the pool down";
    std::shared_ptr<TrelkIoService> fresh = TrelkIoServiceSingleton::instancePtr();
    // The old pool is still held by this test, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(fresh, pool);
    EXPECT_EQ(fresh->maxThreads(), c.workers);
    TrelkIoServiceSingleton::cleanup();
  }
}

// Handlers on the shared pool that look it up while the process exits: the exit destroys the
// pool from the main thread, never on one of its workers (which would abort the process).
TEST(SharedPoolDeathTest, ProcessMayExitWhileWorkersLookThePoolUp) {
  // This style runs the test binary again for the child instead of only forking, which suits a
  // body that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::ScopedConfigurationLocated located;
        std::atomic<int> running{0};
        for (int i = 0; i < 8; ++i) {
          // The lookups go on for 300 ms so that they overlap the exit. std::exit does not unwind
          // the stack, so the counter captured by reference stays valid for handlers still
          // running.
          boost::asio::post(TrelkIoServiceSingleton::instance(), [&running] {
            ++running;
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < end) (void)&TrelkIoServiceSingleton::instance();
          });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (running.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SharedPool, ConcurrentFirstCallsMakeOnePool) {
  std::vector<std::future<std::shared_ptr<TrelkIoService>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [] { return TrelkIoServiceSingleton::instancePtr(); }));
  std::shared_ptr<TrelkIoService> first = calls[0].get();
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  Json::Value dump = TrelkIoCache_DumpCacheAsJson();
  int named = 0;
  // Adds one for each entry with this name; a total of 1 shows that the racing calls left no
  // second pool behind.
  for (const Json::Value& e : dump) named += e["name"].asString() == "TrelkIoServiceSingleton";
  EXPECT_EQ(named, 1);
}

}  // namespace
}  // namespace trelk

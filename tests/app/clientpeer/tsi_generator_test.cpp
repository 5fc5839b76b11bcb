/*
 * Checks the id generator by seeding its counter with known values and comparing the ids it then
 * hands out. The generator is one object for the whole process and keeps its counter between
 * tests, so the tests that expect exact ids seed it first through seededWith. Peer ids are the low
 * 32 bits of the counter and controller ids the full 64, both drawn from the same sequence. A
 * failing random source and concurrent callers are covered too.
 */
#include "app/clientpeer/tsi_generator.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/chosen_random.h"
#include "support/failing_random.h"

namespace trelk {
namespace {

using test::ScopedChosenRandom;

// The process-wide generator, seeded with `counter`.
TSIgenerator& seededWith(uint64_t counter) {
  TSIgenerator& generator = TSIgenerator::instance();
  // The chosen bytes have to be in place before init, which draws the seed from them.
  ScopedChosenRandom chosen(ScopedChosenRandom::bigEndian(counter));
  generator.init();
  return generator;
}

TEST(TSIgenerator, OneGeneratorPerProcess) { EXPECT_EQ(&TSIgenerator::instance(), &TSIgenerator::instance()); }

TEST(TSIgenerator, CounterIsRaisedToTheFloorBeforeItsIncrement) {
  struct Case {
    uint64_t seed;
    uint32_t first, second;
  };
  // Seed 0 is raised to 1000 and then incremented, giving 1001. Seed 0xFFFFFFFD gives 0xFFFFFFFE,
  // after which 0xFFFFFFFF and the zero low half of 2^32 are both passed over, so the next id is
  // 1.
  const Case cases[] = {
      {0, 1001, 1002},
      {999, 1001, 1002},
      {1000, 1001, 1002},
      {1001, 1002, 1003},
      {(uint64_t(1) << 32) + 5, 6, 7},  // low half of 2^32 + 6: small values after the wrap stay
      {0xFFFFFFFFull, 1, 2},            // 2^32 has a zero low half: skipped
      {0x7FFFFFFFFFFFFFFFull, 1, 2},    // 2^63 too
      {0xFFFFFFFDull, 0xFFFFFFFE, 1},   // 0xFFFFFFFF means "aborted before the start"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    TSIgenerator& generator = seededWith(c.seed);
    EXPECT_EQ(c.first, generator.nextPeer());
    EXPECT_EQ(c.second, generator.nextPeer());
  }
}

TEST(TSIgenerator, ControllerIdsAreTheWholeCounter) {
  TSIgenerator& generator = seededWith((uint64_t(7) << 32) + 41);
  EXPECT_EQ((uint64_t(7) << 32) + 42, generator.nextController());
  EXPECT_EQ(43u, generator.nextPeer());  // one counter for both
  EXPECT_EQ((uint64_t(7) << 32) + 44, generator.nextController());
  EXPECT_EQ(1001u, seededWith(3).nextController());
}

TEST(TSIgenerator, FailedSeedIsLoggedAndTakesTheClock) {
  test::ScopedCaptureLog log;
  TSIgenerator& generator = TSIgenerator::instance();
  {
    // The failure lasts for init alone; the inner scope ends before any id is drawn.
    test::ScopedFailingRandom failing;
    generator.init();
  }
  EXPECT_TRUE(log->waitFor("Rand bytes returned: 0. status 1 was expected."));
  // A clock seed is spread over the whole word: not a value near the floor.
  const uint64_t a = generator.nextController();
  EXPECT_GT(a, uint64_t(1) << 32);
  EXPECT_EQ(a + 1, generator.nextController());
}

TEST(TSIgenerator, ConcurrentDrawsAreDistinct) {
  TSIgenerator& generator = seededWith(5000);
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  // Sized before the threads start, so each thread appends to its own element and no lock is
  // needed.
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&generator, &drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(generator.nextPeer());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& d : drawn) {
    all.insert(d.begin(), d.end());
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));  // each thread sees the counter rise
  }
  // A duplicate would make the set smaller than 16000. With the bounds below, 5001 and 21000, this
  // also proves that no value was left out.
  EXPECT_EQ(size_t(kThreads * kEach), all.size());
  EXPECT_EQ(5001u, *all.begin());
  EXPECT_EQ(uint32_t(5000 + kThreads * kEach), *all.rbegin());
}

}  // namespace
}  // namespace trelk

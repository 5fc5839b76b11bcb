/*
 * Checks the stream engine's clock helpers and the functions that carry its log calls into trelk's
 * log. The clock tests compare stamps with readings of the running clock taken around each call,
 * so they hold however slowly the thread is scheduled. The log tests share a fixture that enables
 * the levels and captures the output; each logs, waits until its line is captured, and only then
 * examines text and level.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/streaming/stream_log.h"
#include "support/capture_log.h"

namespace {

// Sleeps until the engine clock reads at least `stamp`; bounded by `stamp` itself.
void sleepUntilStamp(trelk_clock_stamp stamp) {
  // Gives up after 1000 sleeps, so a clock that stands still fails the caller's next check instead
  // of hanging the test.
  for (int i = 0; i < 1000 && trelkGetStamp() < stamp; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(StreamClock, FutureStampPassesOnTime) {
  trelk_clock_stamp now0 = 0;
  trelkSetFutureStamp(&now0, 0);
  EXPECT_TRUE(trelkIsStampPassed(&now0));

  // The call's own clock reading lies between these two, which bounds the stamp from both sides
  // without assuming how long the call took.
  const trelk_clock_stamp before = trelkGetStamp();
  trelk_clock_stamp s = 0;
  trelkSetFutureStamp(&s, 100);
  const trelk_clock_stamp after = trelkGetStamp();
  EXPECT_GE(s, before + 100);
  EXPECT_LE(s, after + 100);

  sleepUntilStamp(before + 50);
  const bool passedAt50 = trelkIsStampPassed(&s);
  // A late wake-up may already be past `s`, where true is the right answer. A clock still short of
  // `s` here proves the earlier check came too soon to pass.
  if (trelkGetStamp() < s) {
    EXPECT_FALSE(passedAt50);
  }
  sleepUntilStamp(s);
  EXPECT_TRUE(trelkIsStampPassed(&s));
}

TEST(StreamClock, NegativeMillisecondsGiveAPastStamp) {
  trelk_clock_stamp s = 0;
  trelkSetFutureStamp(&s, -20);
  EXPECT_TRUE(trelkIsStampPassed(&s));
  // `s + 20` is the clock reading the call started from, which cannot exceed a later one.
  EXPECT_LE(s + 20, trelkGetStamp());
}

TEST(StreamClock, ComparisonsAndDifference) {
  trelk_clock_stamp a = 1000, b = 1500;
  EXPECT_TRUE(trelkStampLess(&a, &b));
  EXPECT_FALSE(trelkStampLess(&b, &a));
  EXPECT_FALSE(trelkStampLess(&a, &a));
  EXPECT_TRUE(trelkStampLessOrEqual(&a, &a));
  // The difference is signed, first minus second: 1000 - 1500 = -500.
  EXPECT_EQ(trelkStampDiff(&a, &b), -500);
  EXPECT_EQ(trelkStampDiff(&b, &a), 500);
  EXPECT_EQ(trelkStampDiff2ms(-7), -7);

  trelk_clock_stamp m = 2000;
  trelk_update_min_stamp(&m, &b);
  EXPECT_EQ(m, 1500u);
  const trelk_clock_stamp later = 3000;
  trelk_update_min_stamp(&m, &later);
  EXPECT_EQ(m, 1500u);
}

TEST(StreamLog, LevelTable) {
  struct Case {
    unsigned engine;
    unsigned log;
  };
  // Single bits from 1 to 512 each have a level of their own; two bits at once (3), none (0) and a
  // bit past the table (1024) fall back to TRACE.
  const Case cases[] = {{1, trelk::LogMask::FATAL},  {2, trelk::LogMask::ERR},
                        {4, trelk::LogMask::WARN},   {8, trelk::LogMask::INFO},
                        {16, trelk::LogMask::DBG},   {32, trelk::LogMask::TRACE},
                        {64, trelk::LogMask::USER2}, {128, trelk::LogMask::USER1},
                        {256, trelk::LogMask::USER3}, {512, trelk::LogMask::STATE},
                        {3, trelk::LogMask::TRACE},  {0, trelk::LogMask::TRACE},
                        {1024, trelk::LogMask::TRACE}};
  for (const Case& c : cases) EXPECT_EQ(utrelk_to_trelk_logmask(c.engine), c.log) << c.engine;
}

class StreamLogLines : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(trelk::Log::enableEnum(trelk::Log::DEFAULT, trelk::LogMask::ALL, __FILE__, __LINE__));
  }
  // Expects exactly one captured line with `needle`. A miss returns an empty string and the test
  // runs on, since the check is not fatal.
  std::string lineWith(const std::string& needle) {
    std::string found;
    size_t n = 0;
    for (const auto& l : capture_->lines()) {
      if (l.text.find(needle) != std::string::npos) {
        found = l.text;
        ++n;
      }
    }
    EXPECT_EQ(n, 1u);
    return found;
  }
  trelk::test::ScopedCaptureLog capture_;
};

TEST_F(StreamLogLines, MappedLevelsAndEngineFileLine) {
  stream_log(64, "utrelk_stream_window.cpp", 77, "dump %d", 1);
  stream_log(3, "utrelk_stream_window.cpp", 78, "odd %d", 2);
  ASSERT_TRUE(capture_->waitForCount("utrelk_stream_window.cpp", 2));
  bool sawUser2 = false, sawTrace = false;
  for (const auto& l : capture_->lines()) {
    if (l.text.find("dump 1") != std::string::npos) {
      sawUser2 = l.level == trelk::LogMask::USER2;
      EXPECT_NE(l.text.find("utrelk_stream_window.cpp(77)"), std::string::npos) << l.text;
    }
    if (l.text.find("odd 2") != std::string::npos) sawTrace = l.level == trelk::LogMask::TRACE;
  }
  EXPECT_TRUE(sawUser2);
  EXPECT_TRUE(sawTrace);
}

TEST_F(StreamLogLines, LongTextIsCutTo1023Characters) {
  const std::string text(2000, 'x');
  stream_log(8, "engine.cpp", 1, "%s|", text.c_str());
  ASSERT_TRUE(capture_->waitFor("xxxx"));
  const std::string t = lineWith("xxxx");
  // The span from first to last x measures the kept text only while nothing else in the line, such
  // as the file name, contains an x.
  const size_t first = t.find('x');
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(t.find_last_of('x') - first + 1, 1023u);
  EXPECT_EQ(t.find('|'), std::string::npos);
}

TEST_F(StreamLogLines, BufferDumpFollowsTheText) {
  const uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef};
  stream_log_buffer(64, "engine.cpp", 2, bytes, sizeof bytes, "Read from stream");
  ASSERT_TRUE(capture_->waitFor("Read from stream"));
  const std::string t = lineWith("Read from stream");
  EXPECT_NE(t.find("Read from stream\n"), std::string::npos);
  EXPECT_NE(t.find("de ad be ef"), std::string::npos) << t;
}

TEST_F(StreamLogLines, DisabledLevelWritesNothingAndFatalGoesOn) {
  // USER2 is the level that engine level 64 maps to.
  ASSERT_TRUE(trelk::Log::disableEnum(trelk::Log::DEFAULT, trelk::LogMask::USER2, __FILE__, __LINE__));
  stream_log(64, "engine.cpp", 3, "hidden");
  stream_log_fatal("engine.cpp", 4, "fatal %s", "line");
  // Logged after the hidden line, so its arrival marks the point where that line's absence can be
  // checked.
  ASSERT_TRUE(capture_->waitFor("fatal line"));
  EXPECT_TRUE(capture_->absent("hidden"));
  for (const auto& l : capture_->lines()) {
    if (l.text.find("fatal line") != std::string::npos) {
      EXPECT_EQ(l.level, trelk::LogMask::FATAL);
    }
  }
}

}  // namespace

#include "comm/handshake/retransmission.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

TEST(Retransmission, DoublesTwiceThenHoldsAndGivesUpAfterMaxCount) {
  test::ScopedCaptureLog log;
  Log::enableString("facade.all", __FILE__, __LINE__);
  Retransmission r(2, 500, 6);
  EXPECT_EQ(500u, r.resetRetransmit());
  std::vector<unsigned> intervals;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(r.sendAfterTimeout()) << i;
    intervals.push_back(r.interval(nullptr));
  }
  EXPECT_EQ((std::vector<unsigned>{1000, 2000, 2000, 2000, 2000, 2000}), intervals);
  EXPECT_FALSE(r.sendAfterTimeout());
  unsigned count = 0;
  EXPECT_EQ(2000u, r.interval(&count));
  EXPECT_EQ(6u, count);
  EXPECT_TRUE(log->waitFor("Giving up, before retransmission no 6"));

  EXPECT_EQ(500u, r.resetRetransmit());
  EXPECT_TRUE(r.sendAfterTimeout());
}

TEST(Retransmission, IntervalsThatWouldOverflowDoNotDouble) {
  struct Case {
    unsigned interval;
    unsigned next;
  };
  for (const Case& c : {Case{858993460u, 858993460u}, Case{858993459u, 1717986918u}}) {
    Retransmission r(2, c.interval, 1);
    r.resetRetransmit();
    ASSERT_TRUE(r.sendAfterTimeout());
    EXPECT_EQ(c.next, r.interval(nullptr)) << c.interval;
  }
}

TEST(Retransmission, JitterAddsAtMostAQuarterAndVaries) {
  std::set<unsigned> seen;
  for (int i = 0; i < 200; ++i) {
    const unsigned j = Retransmission::jitter(1000);
    ASSERT_GE(j, 1000u);
    ASSERT_LE(j, 1249u);
    seen.insert(j);
    const unsigned big = Retransmission::jitter(0x2000000);
    ASSERT_GE(big, 0x2000000u);
    ASSERT_LE(big, 0x2000000u + 255u * 32768u);
  }
  EXPECT_GT(seen.size(), 10u);
  Retransmission r(2, 1000, 1);
  r.resetRetransmit();
  unsigned count = 99;
  const unsigned jittered = r.jitteredInterval(&count);
  EXPECT_EQ(0u, count);
  EXPECT_GE(jittered, 1000u);
  EXPECT_LE(jittered, 1249u);
}

}  // namespace
}  // namespace trelk

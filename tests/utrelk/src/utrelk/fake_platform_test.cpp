// The few properties of the fake platform that the other engine tests rely on.
#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"

using trelk::test::fakePlatform;

namespace {

class FakeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { fakePlatform().reset(); }
  void TearDown() override { fakePlatform().reset(); }
};

// The transfer tests rely on a link whose loss follows its seed: a failure replays exactly.
TEST_F(FakeLinkTest, SeededLossReplays) {
  auto lossPattern = [](uint32_t seed) {
    fakePlatform().reset();
    trelk::test::StreamPair pair(trelk::test::testConfig(), trelk::test::testConfig());
    pair.link.seed = seed;
    pair.link.loss = 0.5;
    std::vector<size_t> queued;
    for (int i = 0; i < 64; ++i) {
      (void)build_and_send_packet(&pair.a, TRELK_WIN_RST, 1, nullptr, 0, nullptr, 0, nullptr);
      queued.push_back(pair.inFlight());
    }
    return queued;
  };
  const auto first = lossPattern(7);
  EXPECT_EQ(first, lossPattern(7));
  EXPECT_NE(first, lossPattern(8));
  EXPECT_GT(first.back(), 10u);
  EXPECT_LT(first.back(), 54u);
}

}  // namespace

/*
 * Tests both variants of Random, selected by the constructor flag, in normal use and while the
 * library's generator is forced to fail. The variants differ on failure: the strong one returns
 * false and clears the buffer, the other switches to a local fallback and still succeeds.
 */
#include "crypto/random.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/failing_random.h"

namespace trelk {
namespace {

TEST(Random, ZeroBytesTouchNothing) {
  for (bool strong : {true, false}) {
    std::array<uint8_t, 8> buf;
    buf.fill(0x5A);
    EXPECT_TRUE(Random(strong).random(buf.data(), 0));
    for (uint8_t b : buf) EXPECT_EQ(0x5A, b);
  }
}

TEST(Random, BothVariantsFillTheWholeBuffer) {
  // 64 bytes all equal to their previous content would happen with chance 2^-512.
  for (bool strong : {true, false}) {
    std::array<uint8_t, 64> a{}, b{};
    Random random(strong);
    ASSERT_TRUE(random.random(a.data(), a.size()));
    ASSERT_TRUE(random.random(b.data(), b.size()));
    EXPECT_NE(a, b) << "strong=" << strong;
    EXPECT_NE((std::array<uint8_t, 64>{}), a);
  }
}

TEST(Random, NumbersVaryOverDraws) {
  for (bool strong : {true, false}) {
    Random random(strong);
    const uint32_t first = random();
    bool varied = false;
    // Draws up to eight more numbers, since a single repeat is legitimate for a random source.
    for (int i = 0; i < 8 && !varied; ++i) varied = random() != first;
    EXPECT_TRUE(varied) << "strong=" << strong;
  }
}

TEST(Random, StrongGeneratorFailureIsReportedAndLeavesNoBytes) {
  test::ScopedCaptureLog cap;
  std::array<uint8_t, 32> buf;
  // A non-zero fill, so the zeros expected later prove that the buffer was actively cleared.
  buf.fill(0xA5);
  {
    test::ScopedFailingRandom failing;
    EXPECT_FALSE(Random(true).random(buf.data(), buf.size()));
    // The number form has no separate error result: failure gives 0, which is also a possible
    // draw.
    EXPECT_EQ(0u, Random(true)());
  }
  EXPECT_EQ((std::array<uint8_t, 32>{}), buf);
  EXPECT_TRUE(cap->waitFor("Strong random generator failed"));
}

TEST(Random, PseudoGeneratorStillDeliversWhenTheLibraryFails) {
  test::ScopedCaptureLog cap;
  std::array<uint8_t, 32> a{}, b{};
  {
    test::ScopedFailingRandom failing;
    EXPECT_TRUE(Random(false).random(a.data(), a.size()));
    EXPECT_TRUE(Random(false).random(b.data(), b.size()));
  }
  EXPECT_NE(a, b);
  EXPECT_TRUE(cap->waitFor("Random generator failed, using the local fallback"));
}

}  // namespace
}  // namespace trelk

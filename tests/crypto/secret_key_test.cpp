/*
 * Follows a SecretKey through its derivation: init() sets or draws the initial key, append()
 * collects seed bytes, and complete(n) expands both into the public member key. Expected values
 * are computed with Prf::prfplus over the same inputs. The initial key and seed outlive
 * complete(), so one derivation can be expanded repeatedly, while a new init() discards the
 * earlier seed. Failures leave existing state alone and are reported by the return value and the
 * log.
 */
#include "crypto/secret_key.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/failing_random.h"

namespace trelk {
namespace {

// Before a successful init() the pointer is null and the size 0, which yields an empty vector.
std::vector<uint8_t> initialKeyOf(const SecretKey& k) {
  return std::vector<uint8_t>(k.initKey(), k.initKey() + k.initSize());
}

TEST(SecretKey, RandomInitialKeyLengths) {
  struct Case {
    size_t asked;
    size_t got;
  };
  // Asking for 0 gives the full 64 bytes, and larger requests are cut to 64 without an error, so
  // callers must read initSize() rather than rely on what they asked for.
  for (const Case c : {Case{0, 64}, Case{1, 1}, Case{16, 16}, Case{64, 64}, Case{65, 64}, Case{100, 64}}) {
    SCOPED_TRACE(c.asked);
    SecretKey key(Prf::PRF_HMAC_SHA1);
    const uint8_t extra[2] = {1, 2};
    // Extra data is not used when the key is drawn.
    ASSERT_TRUE(key.init(c.asked, nullptr, sizeof extra, extra));
    ASSERT_NE(nullptr, key.initKey());
    EXPECT_EQ(c.got, key.initSize());
  }
  SecretKey a(Prf::PRF_HMAC_SHA1), b(Prf::PRF_HMAC_SHA1);
  ASSERT_TRUE(a.init(0, nullptr, 0, nullptr));
  ASSERT_TRUE(b.init(0, nullptr, 0, nullptr));
  EXPECT_NE(initialKeyOf(a), initialKeyOf(b));
}

TEST(SecretKey, GivenInitialKeyIsBothPartsInOrder) {
  SecretKey key(Prf::PRF_HMAC_SHA1);
  EXPECT_EQ(nullptr, key.initKey());
  EXPECT_EQ(0u, key.initSize());
  const uint8_t first[3] = {0xA1, 0xA2, 0xA3}, second[2] = {0xB1, 0xB2};
  ASSERT_TRUE(key.init(3, first, 2, second));
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xA2, 0xA3, 0xB1, 0xB2}), initialKeyOf(key));
  // A null second part is skipped even though its length says 2, and this init() replaces the
  // five-byte key instead of extending it.
  ASSERT_TRUE(key.init(3, first, 2, nullptr));
  EXPECT_EQ((std::vector<uint8_t>{0xA1, 0xA2, 0xA3}), initialKeyOf(key));
}

TEST(SecretKey, CompleteExpandsInitialKeyOverTheAppendedSeed) {
  for (Prf::prf_type_t type : {Prf::PRF_HMAC_SHA1, Prf::PRF_HMAC_SHA256}) {
    SecretKey key(Prf::PRF_HMAC_SHA1);
    // The function chosen here overrides the constructor's; in the SHA-256 round the expected
    // value matches only if the change took effect.
    key.setPrf(type);
    ASSERT_TRUE(key.init(16, nullptr, 0, nullptr));
    const uint8_t part1[3] = {1, 2, 3}, part2[4] = {4, 5, 6, 7};
    key.append(sizeof part1, part1);
    key.append(sizeof part2, part2);
    ASSERT_TRUE(key.complete(96));
    // The two appended parts act as one seed in call order, with no separator or length between
    // them.
    EXPECT_EQ(Prf(type).prfplus(initialKeyOf(key), {1, 2, 3, 4, 5, 6, 7}, 96), key.key);
    // The derivation stays after completion.
    EXPECT_EQ(16u, key.initSize());
    // A second expansion replaces the first: the result is 72 bytes, not 96 + 72.
    ASSERT_TRUE(key.complete(72));
    EXPECT_EQ(72u, key.key.size());
  }
}

TEST(SecretKey, CompleteWithoutSeedWarnsAndStillExpands) {
  test::ScopedCaptureLog cap;
  SecretKey key(Prf::PRF_HMAC_SHA1);
  ASSERT_TRUE(key.init(0, nullptr, 0, nullptr));
  ASSERT_TRUE(key.complete(72));
  // An empty seed is still valid input, so the output depends on the initial key alone.
  EXPECT_EQ(Prf(Prf::PRF_HMAC_SHA1).prfplus(initialKeyOf(key), {}, 72), key.key);
  EXPECT_TRUE(cap->waitFor("no data appended before completing"));
}

TEST(SecretKey, InitStartsAFreshDerivation) {
  SecretKey key(Prf::PRF_HMAC_SHA1);
  const uint8_t k1[2] = {1, 1}, k2[2] = {2, 2}, seed[1] = {9};
  ASSERT_TRUE(key.init(2, k1, 0, nullptr));
  key.append(1, seed);
  // Drops the seed byte 9 along with the first key, so the expected expansion has an empty seed.
  ASSERT_TRUE(key.init(2, k2, 0, nullptr));
  ASSERT_TRUE(key.complete(20));
  EXPECT_EQ(Prf(Prf::PRF_HMAC_SHA1).prfplus({2, 2}, {}, 20), key.key);
}

TEST(SecretKey, ResetAndConstructionFromBytes) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  SecretKey key(bytes, sizeof bytes);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), key.key);
  EXPECT_EQ(nullptr, key.initKey());
  ASSERT_TRUE(key.init(2, bytes, 0, nullptr));
  // reset() replaces the finished key only; the two-byte initial key from init() remains.
  key.reset(bytes + 2, 2);
  EXPECT_EQ((std::vector<uint8_t>{3, 4}), key.key);
  EXPECT_EQ(2u, key.initSize());
}

TEST(SecretKey, UseBeforeInitIsRefused) {
  test::ScopedCaptureLog cap;
  SecretKey key(Prf::PRF_HMAC_SHA1);
  const uint8_t seed[1] = {1};
  // Appending before init() has no visible effect, and complete() still refuses.
  key.append(1, seed);
  EXPECT_FALSE(key.complete(20));
  EXPECT_TRUE(key.key.empty());
  EXPECT_TRUE(cap->waitFor("complete before init"));
}

TEST(SecretKey, StrongGeneratorFailureFailsInitAndKeepsNoWeakKey) {
  test::ScopedCaptureLog cap;
  SecretKey key(Prf::PRF_HMAC_SHA1);
  const uint8_t given[2] = {7, 7};
  ASSERT_TRUE(key.init(2, given, 0, nullptr));
  {
    // Failure is limited to this scope, so the drawn key cannot be produced while the given one
    // {7, 7} is in place.
    test::ScopedFailingRandom failing;
    EXPECT_FALSE(key.init(0, nullptr, 0, nullptr));
  }
  // The previous derivation is untouched: no zeroed or partial key took its place.
  EXPECT_EQ((std::vector<uint8_t>{7, 7}), initialKeyOf(key));

  SecretKey fresh(Prf::PRF_HMAC_SHA1);
  {
    test::ScopedFailingRandom failing;
    EXPECT_FALSE(fresh.init(64, nullptr, 0, nullptr));
  }
  // With no earlier derivation to keep, the object stays uninitialised and complete() fails as if
  // init() had never been called.
  EXPECT_EQ(nullptr, fresh.initKey());
  EXPECT_FALSE(fresh.complete(96));
  EXPECT_TRUE(cap->waitFor("the strong random generator failed"));
}

}  // namespace
}  // namespace trelk

/*
 * Exercises RSA key generation and the numbered mutexes behind locking(). Generation is checked
 * through the key's public parameters, and its failures through an empty result together with the
 * captured log. The locking test uses a second thread to show that a held mutex really blocks.
 */
#include "crypto/openssl_util.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/failing_random.h"

namespace trelk {
namespace {

struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

TEST(OpenSSLUtil, GeneratesA1024BitKeyWithExponent65537) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.debug", __FILE__, __LINE__);
  EVPPkeyPtr key = OpenSSLUtil::generateRsaPkey(1024);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_id(key.get()));
  EXPECT_EQ(128, EVP_PKEY_get_size(key.get()));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n));
  // The library allocated this number, so the caller must free it. Taking ownership before the
  // next ASSERT keeps an early return from leaking it.
  std::unique_ptr<BIGNUM, BNFree> nOwner(n);
  ASSERT_EQ(1, EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e));
  std::unique_ptr<BIGNUM, BNFree> eOwner(e);
  EXPECT_EQ(128, BN_num_bytes(n));
  EXPECT_EQ(65537u, BN_get_word(e));
  // Two calls make two different keys.
  EVPPkeyPtr other = OpenSSLUtil::generateRsaPkey(1024);
  ASSERT_TRUE(other);
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and negative values both mean no match was
  // established.
  EXPECT_NE(1, EVP_PKEY_eq(key.get(), other.get()));
  EXPECT_TRUE(cap->waitFor("Created new RSA key"));
}

TEST(OpenSSLUtil, KeyGenerationFailsWhenTheGeneratorCannotBeDrawn) {
  test::ScopedCaptureLog cap;
  {
    test::ScopedFailingRandom failing;
    EXPECT_FALSE(OpenSSLUtil::generateRsaKey(1024));
    EXPECT_FALSE(OpenSSLUtil::generateRsaPkey(1024));
  }
  EXPECT_TRUE(cap->waitFor("Can't seed random"));
  EXPECT_TRUE(cap->absent("Created new RSA key"));
}

TEST(OpenSSLUtil, ImpossibleKeySizeFails) {
  test::ScopedCaptureLog cap;
  EXPECT_FALSE(OpenSSLUtil::generateRsaPkey(-5));
  EXPECT_TRUE(cap->waitFor("Can't create RSA"));
}

TEST(OpenSSLUtil, LockingLocksAndUnlocksTheNumberedMutex) {
  ASSERT_GE(CRYPTO_num_locks(), 1);
  // Valid numbers run from 0 to the count minus one, so this is the highest.
  const int n = CRYPTO_num_locks() - 1;
  locking(CRYPTO_LOCK | CRYPTO_WRITE, n, __FILE__, __LINE__);
  auto other = std::async(std::launch::async, [n] {
    locking(CRYPTO_LOCK | CRYPTO_WRITE, n, __FILE__, __LINE__);
    locking(CRYPTO_UNLOCK | CRYPTO_WRITE, n, __FILE__, __LINE__);
  });
  // Held here, so the other thread cannot have got it.
  EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(100)));
  // The future's destructor waits for its thread, so returning with the mutex still held would
  // hang the test. That is why the check above must not end the test early.
  locking(CRYPTO_UNLOCK | CRYPTO_WRITE, n, __FILE__, __LINE__);
  EXPECT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
}

TEST(OpenSSLUtil, LockNumberOutOfRangeIsRefused) {
  test::ScopedCaptureLog cap;
  // The count itself is the first number past the end.
  locking(CRYPTO_LOCK, CRYPTO_num_locks(), __FILE__, __LINE__);
  locking(CRYPTO_LOCK, -1, __FILE__, __LINE__);
  EXPECT_TRUE(cap->waitFor("out of range"));
}

}  // namespace
}  // namespace trelk

/*
 * Compares SHA-256 digests of the empty input and of "abc" with known values, and checks the
 * shortened form.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include "support/test_certs.h"

namespace trelk {
namespace {

TEST(Sha256, KnownDigests) {
  const auto empty = Sha256::sha256({});
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
            test::toHex(empty.data(), empty.size()));
  const auto abc = Sha256::sha256({'a', 'b', 'c'});
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            test::toHex(abc.data(), abc.size()));
}

TEST(Sha256, TruncateKeepsTheFirstSixteenBytes) {
  // The expected 32 hex digits are the first half of the empty input's digest above, so the
  // leading bytes are kept.
  const auto head = Sha256::truncate(Sha256::sha256({}));
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb924", test::toHex(head.data(), head.size()));
}

}  // namespace
}  // namespace trelk

/*
 * Checks HmacSha256 against fixed answers and against the crypto library's own HMAC, then pins
 * down its refusals and rekeying. Most comparisons go through two helpers that return lowercase or
 * failure text, so a mismatch prints readably. An object must be keyed with init before compute
 * succeeds, and it then serves many messages until init is called again.
 */
#include "crypto/hmac_sha256.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/openssl_util.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

using test::fromHex;
using test::toHex;
typedef std::vector<uint8_t> Bytes;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string mac(const HmacSha256& h, const Bytes& data) {
  uint8_t out[HmacSha256::SIZE];
  // The text can equal neither a hex digest nor the other helper's failure text, so a test cannot
  // pass because both sides failed.
  if (!h.compute(data.data(), data.size(), out, sizeof out)) return "failed";
  return toHex(out, sizeof out);
}

// The library's own HMAC, keyed afresh for each message.
std::string reference(const Bytes& key, const Bytes& data) {
  EVPMacCtxPtr ctx = newHmac("SHA256", key.data(), key.size());
  uint8_t out[32];
  size_t len = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &len, sizeof out) != 1 || len != sizeof out) {
    return "reference failed";
  }
  return toHex(out, len);
}

TEST(HmacSha256, KnownAnswers) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    HmacSha256 h;
    ASSERT_TRUE(h.init(c.key.data(), c.key.size()));
    EXPECT_EQ(c.mac, mac(h, c.data));
  }
}

// One keyed object serves messages of every length, in any order, as a fresh library context
// would: nothing of one message carries into the next.
TEST(HmacSha256, ReusedAcrossLengthsMatchesTheLibrary) {
  // Covers an empty key, a short one, one that fills the 64-byte block exactly and one a byte
  // over, which gets hashed first. The empty vector's pointer may be null, so init has to accept
  // null with length 0.
  for (size_t keyLen : {size_t(0), size_t(32), size_t(64), size_t(65)}) {
    SCOPED_TRACE(keyLen);
    Bytes key(keyLen);
    for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(3 * i + 1);
    HmacSha256 h;
    ASSERT_TRUE(h.init(key.data(), key.size()));
    // SHA-256 padding needs at least 9 bytes: 55 + 9 = 64 fits one block, while 56 spills into
    // another; 119 and 120 repeat that edge a block later. Long messages precede short ones to
    // expose leftover state.
    for (size_t len : {1448, 0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 132, 1, 1448}) {
      Bytes data(len);
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i ^ len);
      ASSERT_EQ(reference(key, data), mac(h, data)) << len;
    }
  }
}

TEST(HmacSha256, RefusalsLeaveTheOutputAlone) {
  const Bytes data = {1, 2, 3};
  // One byte larger than the digest, so sizeof out is an oversized request that still stays within
  // the buffer.
  uint8_t out[HmacSha256::SIZE + 1];
  std::fill(out, out + sizeof out, 0xEE);
  const Bytes untouched(sizeof out, 0xEE);

  HmacSha256 h;
  EXPECT_FALSE(h.compute(data.data(), data.size(), out, 16)) << "unkeyed";
  ASSERT_TRUE(h.init(data.data(), data.size()));
  // Asking for zero bytes succeeds and writes nothing, which proves the object is keyed before the
  // refusals below.
  ASSERT_TRUE(h.compute(data.data(), data.size(), out, 0)) << "keyed";
  EXPECT_FALSE(h.compute(data.data(), data.size(), out, sizeof out)) << "beyond the digest";
  EXPECT_FALSE(h.compute(nullptr, 1, out, 16)) << "no data";
  EXPECT_FALSE(h.compute(data.data(), data.size(), nullptr, 16));
  EXPECT_FALSE(h.init(nullptr, 1));
  EXPECT_FALSE(h.compute(data.data(), data.size(), out, 16))
      << "a refused key leaves the object unkeyed, not on the old key";
  EXPECT_EQ(untouched, Bytes(out, out + sizeof out));

  // A truncated result writes only its own bytes.
  ASSERT_TRUE(h.init(data.data(), data.size()));
  ASSERT_TRUE(h.compute(data.data(), data.size(), out, 16));
  // Sixteen bytes print as 32 hex digits, so the short result must be the full digest's leading
  // half.
  EXPECT_EQ(reference(data, data).substr(0, 32), toHex(out, 16));
  EXPECT_EQ(Bytes(out + 16, out + sizeof out), Bytes(sizeof out - 16, 0xEE));
}

TEST(HmacSha256, KeyingAgainReplacesTheKey) {
  const Bytes a(32, 0x01), b(32, 0x02), data(100, 0x5A);
  HmacSha256 h;
  ASSERT_TRUE(h.init(a.data(), a.size()));
  ASSERT_EQ(reference(a, data), mac(h, data));
  ASSERT_TRUE(h.init(b.data(), b.size()));
  EXPECT_EQ(reference(b, data), mac(h, data));
}

}  // namespace
}  // namespace trelk

/*
 * Checks KeyedHash results against fixed vectors, hand-computed byte sums and equivalent ways of
 * feeding the same input. Each hash follows one path: the constructor picks a slice of a SecretKey
 * by length and offset, append() adds data, complete() mixes in an optional label, and then
 * string(), size() and verify() give access to the result. Digests are compared as hex text
 * through result(), so length and content are checked together. Misuse ends the process instead of
 * returning an error, so those cases run in death tests with a log output that writes to standard
 * error.
 */
#include "crypto/keyed_hash.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/logoutput.h"
#include "support/capture_log.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

#include "vectors/shared_key_vectors.inc"

using test::fromHex;
using test::toHex;
typedef std::vector<uint8_t> Bytes;
typedef CryptoContext C;

// An empty vector gives a size of 0, possibly with a null pointer; the byte sum cases without key
// material depend on that being accepted.
SecretKey secret(const Bytes& bytes) { return SecretKey(bytes.data(), bytes.size()); }

// Reads exactly size() bytes, so a 12-byte result becomes 24 hex digits and a wrong length fails
// the text comparison too.
std::string result(const KeyedHash& h) { return toHex(h.string(), h.size()); }

TEST(KeyedHash, ResultLengths) {
  EXPECT_EQ(4u, KeyedHash::size(C::HASH_SUM));
  EXPECT_EQ(12u, KeyedHash::size(C::HASH_SHA1));
  EXPECT_EQ(12u, KeyedHash::size(C::HASH_HMAC_SHA1));
  EXPECT_EQ(16u, KeyedHash::size(C::HASH_HMAC_SHA256));
}

TEST(KeyedHash, OpensslVectorsForEachKindAndSlice) {
  const SecretKey key = secret(fromHex(kMaterial));
  const std::string abc = "abc";
  for (const KeyedHashVector& v : kKeyedHashVectors) {
    SCOPED_TRACE("code " + std::to_string(v.code) + " length " + std::to_string(v.length) +
                 " offset " + std::to_string(v.offset));
    // Length comes before offset here, and a length of 0 means everything from the offset to the
    // end of the key.
    KeyedHash h("test", static_cast<C::code_t>(v.code), key, v.length, v.offset);
    h.append(reinterpret_cast<const uint8_t*>(abc.data()), abc.size());
    h.complete("client label");
    EXPECT_EQ(KeyedHash::size(static_cast<C::code_t>(v.code)), h.size());
    EXPECT_EQ(v.result, result(h));

    const Bytes expected = fromHex(v.result);
    EXPECT_TRUE(h.verify(expected.data(), expected.size()));
    // Flips one bit in each byte in turn, so a comparison that skipped a position or stopped early
    // would be caught. The same completed object is used for every call, so verify() must leave
    // the result unchanged.
    for (size_t i = 0; i < expected.size(); ++i) {
      Bytes bad = expected;
      bad[i] ^= 0x40;
      EXPECT_FALSE(h.verify(bad.data(), bad.size())) << "byte " << i;
    }
  }
}

// Nothing is appended before complete(), so the label is the whole message under the key.
TEST(KeyedHash, HmacSha1OverTheLabelAlone) {
  KeyedHash h("CPcp", C::HASH_HMAC_SHA1, secret(fromHex(kMaterial)), 0, 0);
  h.complete("client label");
  EXPECT_EQ(kHmacSha1LabelOnly, result(h));
}

TEST(KeyedHash, ByteSum) {
  struct Case {
    const char* name;
    Bytes key;
    size_t length;
    size_t offset;
    Bytes data;
    const char* label;
    const char* sum;
  };
  Bytes material = fromHex(kMaterial);
  // The sum is printed as four bytes, most significant first. In the first case 1 + 2 + 3 + 255 =
  // 261, which is 00000105; the label "abc" gives 97 + 98 + 99 = 294, or 00000126. Length 2 at
  // offset 1 of {1, 2, 3} takes 2 + 3 = 5.
  const Case cases[] = {
      {"slice 01 02 03, fed 0xFF", {1, 2, 3}, 0, 0, {0xFF}, nullptr, "00000105"},
      {"bytes 32..95 of the material", material, 0, 32, {}, nullptr, "00000fe0"},
      {"bytes 1..2 only", {1, 2, 3}, 2, 1, {}, "", "00000005"},
      {"label counts", {}, 0, 0, {}, "abc", "00000126"},
      // 16843010 x 0xFF = 2^32 + 254.
      {"wraps at 32 bits", {}, 0, 0, Bytes(16843010, 0xFF), nullptr, "000000fe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyedHash h("sum", C::HASH_SUM, secret(c.key), c.length, c.offset);
    // A long input goes in several pieces, so the wrap happens across appends.
    for (size_t at = 0; at < c.data.size(); at += 1000000) {
      // The last piece is shorter: 16843010 bytes make 16 full pieces and one of 843010. With
      // empty data the loop body never runs and append() is not called.
      h.append(c.data.data() + at, std::min<size_t>(1000000, c.data.size() - at));
    }
    h.complete(c.label);
    EXPECT_EQ(c.sum, result(h));
  }
}

// The three objects also have different names, so equal results show that the name does not enter
// the hash. "abd" differs from "abc" in its last byte only, which is enough to change even the
// plain sum.
TEST(KeyedHash, LabelIsTheSameAsAppendingItsBytes) {
  const SecretKey key = secret(fromHex(kMaterial));
  const uint8_t abc[] = {0x61, 0x62, 0x63};
  for (C::code_t code : {C::HASH_SUM, C::HASH_SHA1, C::HASH_HMAC_SHA1, C::HASH_HMAC_SHA256}) {
    SCOPED_TRACE(code);
    KeyedHash labelled("a", code, key, 0, 0);
    labelled.complete("abc");
    KeyedHash appended("b", code, key, 0, 0);
    appended.append(abc, sizeof abc);
    appended.complete(nullptr);
    EXPECT_EQ(result(labelled), result(appended));
    KeyedHash other("c", code, key, 0, 0);
    other.complete("abd");
    EXPECT_NE(result(labelled), result(other));
  }
}

TEST(KeyedHash, SliceFromOffsetToTheEnd) {
  const Bytes material = fromHex(kMaterial);
  const SecretKey whole = secret(material);
  const SecretKey tail = secret(Bytes(material.begin() + 32, material.end()));
  for (C::code_t code : {C::HASH_SUM, C::HASH_SHA1, C::HASH_HMAC_SHA1, C::HASH_HMAC_SHA256}) {
    SCOPED_TRACE(code);
    // Length 0 at offset 32 must select the same 64 bytes as the explicit slice below and as a key
    // that holds nothing but those bytes.
    KeyedHash fromOffset("a", code, whole, 0, 32);
    fromOffset.complete("label");
    KeyedHash explicitSlice("b", code, whole, 64, 32);
    explicitSlice.complete("label");
    KeyedHash ownKey("c", code, tail, 0, 0);
    ownKey.complete("label");
    EXPECT_EQ(result(ownKey), result(fromOffset));
    EXPECT_EQ(result(ownKey), result(explicitSlice));
  }
}

TEST(KeyedHash, VerifyRefusesOtherLengthsWithoutComparing) {
  test::ScopedCaptureLog cap;
  Log::enableString("protocol.trace", __FILE__, __LINE__);
  KeyedHash h("v", C::HASH_HMAC_SHA1, secret(fromHex(kMaterial)), 0, 0);
  h.complete("client label");
  const Bytes full(h.string(), h.string() + h.size());
  // These 11 bytes are a correct prefix of the 12-byte result, so the refusal can come from the
  // length alone.
  EXPECT_FALSE(h.verify(full.data(), 11));
  EXPECT_TRUE(cap->waitFor("len != size()"));
  Bytes longer = full;
  longer.push_back(0);
  EXPECT_FALSE(h.verify(longer.data(), longer.size()));
  // Here the length is right, so the null pointer itself has to be refused.
  EXPECT_FALSE(h.verify(nullptr, 12));
  EXPECT_TRUE(h.verify(full.data(), full.size()));
}

// Writes every log line to standard error, where a death test looks for it.
class StderrOutput : public LogOutput {
 public:
  StderrOutput() : LogOutput("stderr", true) {}
  void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
             const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
};

// Runs in the child process of a death test. Exit code 3 is reached only if the constructor
// returns, and since the tests expect code 1, accepted misuse shows up as a failure.
void construct(const char* name, uint32_t code, size_t keyBytes, size_t length, size_t offset) {
  LogHandle::install(new StderrOutput(), true, __FILE__, __LINE__);
  const Bytes material(keyBytes, 0x11);
  KeyedHash h(name, static_cast<C::code_t>(code), secret(material), length, offset);
  std::exit(3);
}

TEST(KeyedHashDeathTest, MisuseEndsTheProcess) {
  // In this style the child starts the test binary afresh instead of continuing from a fork, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    uint32_t code;
    size_t keyBytes;
    size_t length;
    size_t offset;
    const char* message;
  };
  // The limit applies to offset plus length: 32 + 65 = 97 exceeds 96 by one, and offset 97 is too
  // far even with length 0. The plus signs are escaped because each message is a regular
  // expression.
  const Case cases[] = {
      {"CPcp", 515, 96, 65, 32, "CPcpNot Enough key material: 32\\+65>96.*STACK"},
      {"CPcp", 515, 96, 0, 97, "Not Enough key material: 97\\+0>96.*STACK"},
      {"SPsp", 21, 96, 0, 0, "SPsp: Illegal hashing algorithm.*STACK"},
      {"SPsp", 0, 96, 0, 0, "SPsp: Illegal hashing algorithm.*STACK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(construct(c.name, c.code, c.keyBytes, c.length, c.offset),
                ::testing::ExitedWithCode(1), c.message);
  }
  // size() is static, so the unsupported code must be refused without any object being built.
  EXPECT_EXIT(
      {
        LogHandle::install(new StderrOutput(), true, __FILE__, __LINE__);
        KeyedHash::size(C::CRYPT_W_AES_CBC_HMAC_SHA256);
        std::exit(3);
      },
      ::testing::ExitedWithCode(1), "Illegal hashing algorithm.*STACK");
}

}  // namespace
}  // namespace trelk

/*
 * Checks the HMAC function, its pointer form and the prf+ expansion built on it. Published vectors
 * fix the basic function first; the expansion is then compared with independently made outputs and
 * rebuilt by hand from prf() and tn(). The vector forms report refusal by an empty result, the
 * pointer form by returning false with the output untouched. An unknown function type ends the
 * process when it is used, not when the object is constructed.
 */
#include "crypto/prf.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/test_certs.h"

namespace trelk {
namespace {

using test::fromHex;

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// Both ends are included, so counting(1, 25) gives 25 bytes. The counter is an int because a
// uint8_t could never exceed 255, and a range ending there would loop forever.
std::vector<uint8_t> counting(uint8_t from, uint8_t to) {
  std::vector<uint8_t> v;
  for (int b = from; b <= to; ++b) v.push_back(static_cast<uint8_t>(b));
  return v;
}

struct HmacCase {
  const char* name;
  Prf::prf_type_t type;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* digest;  // a prefix of the full output where the published case is truncated
};

// The published test cases of RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256).
std::vector<HmacCase> hmacCases() {
  return {
      {"2202-1", Prf::PRF_HMAC_SHA1, repeat(0x0b, 20), bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202-2", Prf::PRF_HMAC_SHA1, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"2202-3", Prf::PRF_HMAC_SHA1, repeat(0xaa, 20), repeat(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"2202-4", Prf::PRF_HMAC_SHA1, counting(1, 25), repeat(0xcd, 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"2202-5", Prf::PRF_HMAC_SHA1, repeat(0x0c, 20), bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"2202-6", Prf::PRF_HMAC_SHA1, repeat(0xaa, 80),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"2202-7", Prf::PRF_HMAC_SHA1, repeat(0xaa, 80),
       bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"4231-1", Prf::PRF_HMAC_SHA256, repeat(0x0b, 20), bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231-2", Prf::PRF_HMAC_SHA256, bytes("Jefe"), bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231-3", Prf::PRF_HMAC_SHA256, repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231-4", Prf::PRF_HMAC_SHA256, counting(1, 25), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"4231-5", Prf::PRF_HMAC_SHA256, repeat(0x0c, 20), bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"4231-6", Prf::PRF_HMAC_SHA256, repeat(0xaa, 131),
       bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231-7", Prf::PRF_HMAC_SHA256, repeat(0xaa, 131),
       bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(Prf, PublishedHmacVectors) {
  for (const HmacCase& c : hmacCases()) {
    SCOPED_TRACE(c.name);
    const Prf prf(c.type);
    const std::vector<uint8_t> expected = fromHex(c.digest);
    const std::vector<uint8_t> out = prf.prf(c.key, c.data);
    // Stops here on a wrong size, because the next check takes a prefix of the output by iterator.
    // Case 4231-5 lists 16 of the 32 bytes, so only those are compared.
    ASSERT_EQ(prf.prfLength(), out.size());
    EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.begin() + expected.size()));

    // The pointer form writes exactly the requested prefix.
    std::vector<uint8_t> prefix(expected.size() + 4, 0xEE);
    // Asks for as many bytes as the digest lists, while the buffer has four more holding 0xEE.
    // Those four must survive, which exposes a function that writes its full output regardless of
    // outLen.
    ASSERT_TRUE(prf.prf(c.key.data(), c.key.size(), c.data.data(), c.data.size(), prefix.data(),
                        expected.size()));
    EXPECT_EQ(expected, std::vector<uint8_t>(prefix.begin(), prefix.begin() + expected.size()));
    EXPECT_EQ(std::vector<uint8_t>(4, 0xEE), std::vector<uint8_t>(prefix.end() - 4, prefix.end()));
  }
}

TEST(Prf, OutputLengths) {
  EXPECT_EQ(20u, Prf(Prf::PRF_HMAC_SHA1).prfLength());
  EXPECT_EQ(32u, Prf(Prf::PRF_HMAC_SHA256).prfLength());
}

// Each case spoils one argument of an otherwise valid call, so a refusal can be traced to that
// argument. The longest valid output for this type is 20 bytes, hence 21 in the first case.
TEST(Prf, PointerFormRefusesBadArguments) {
  const Prf prf(Prf::PRF_HMAC_SHA1);
  const std::vector<uint8_t> key = repeat(1, 16), data = repeat(2, 16);
  // Larger than any outLen used below, so even a wrongly accepted 21-byte request stays inside the
  // array and is seen as changed bytes.
  std::array<uint8_t, 32> out;
  struct Case {
    const char* name;
    const uint8_t* key;
    size_t keyLen;
    const uint8_t* data;
    size_t dataLen;
    uint8_t* out;
    size_t outLen;
  };
  const Case cases[] = {
      {"outLen above L", key.data(), 16, data.data(), 16, out.data(), 21},
      {"no key", nullptr, 16, data.data(), 16, out.data(), 20},
      {"empty key", key.data(), 0, data.data(), 16, out.data(), 20},
      {"no data", key.data(), 16, nullptr, 16, out.data(), 20},
      {"empty data", key.data(), 16, data.data(), 0, out.data(), 20},
      {"no output", key.data(), 16, data.data(), 16, nullptr, 20},
      {"empty output", key.data(), 16, data.data(), 16, out.data(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled for each case so that a stray write in one cannot affect the next.
    out.fill(0x77);
    EXPECT_FALSE(prf.prf(c.key, c.keyLen, c.data, c.dataLen, c.out, c.outLen));
    EXPECT_EQ(std::vector<uint8_t>(32, 0x77), std::vector<uint8_t>(out.begin(), out.end()));
  }
}

TEST(Prf, KeyBeyondTheLibrarysIntIsRefused) {
  // The library takes the key length as an int: a longer key must not become a shorter one.
  // Only the first bytes exist; a refusal reads none of them.
  const std::vector<uint8_t> key = repeat(0x0b, 20), data = bytes("Hi There");
  // Cut down to 32 bits, 2^32 + 20 becomes 20, the real key's length, so a plain cast would give a
  // valid-looking MAC. The shift needs a 64-bit size_t.
  const size_t wrapping = (size_t(1) << 32) + key.size();
  for (Prf::prf_type_t type : {Prf::PRF_HMAC_SHA1, Prf::PRF_HMAC_SHA256}) {
    const Prf prf(type);
    EXPECT_TRUE(prf.prf(Prf::span(key.data(), wrapping), Prf::span(data)).empty());
    // The same key and data at their true length succeed, so the refusal above is due to the
    // length.
    EXPECT_EQ(prf.prfLength(), prf.prf(key, data).size());
  }
}

TEST(Prf, UnknownTypeEndsTheProcess) {
  // Constructed outside EXPECT_EXIT, so the constructor has to accept the unknown value; the exit
  // belongs to the calls below.
  const Prf prf(static_cast<Prf::prf_type_t>(7));
  // The empty pattern matches any error output; only the exit code is checked.
  EXPECT_EXIT(prf.prfLength(), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(prf.prf(repeat(1, 4), repeat(2, 4)), ::testing::ExitedWithCode(1), "");
}

// Key, seed and output are hex text; n is the number of output bytes requested.
struct PrfPlusVector {
  uint32_t type;
  const char* key;
  const char* seed;
  size_t n;
  const char* out;
};

// Outputs of an independent prf+ (Python's hmac module), made by vectors/gen_prf_vectors.py.
const PrfPlusVector kPrfPlusVectors[] = {
#include "vectors/prf_vectors.inc"
};

TEST(Prf, PrfPlusAgreesWithAnIndependentImplementation) {
  for (const PrfPlusVector& v : kPrfPlusVectors) {
    SCOPED_TRACE(std::to_string(v.type) + "/" + std::to_string(v.n));
    const Prf prf(static_cast<Prf::prf_type_t>(v.type));
    const std::vector<uint8_t> out = prf.prfplus(fromHex(v.key), fromHex(v.seed), v.n);
    // The length is asserted separately because a refused request returns an empty vector.
    ASSERT_EQ(v.n, out.size());
    EXPECT_EQ(std::string(v.out), test::toHex(out.data(), out.size()));
  }
}

TEST(Prf, PrfPlusBlocksChainOverThePreviousBlock) {
  const std::vector<uint8_t> K = repeat(0x42, 24), S = bytes("seed");
  for (Prf::prf_type_t type : {Prf::PRF_HMAC_SHA1, Prf::PRF_HMAC_SHA256}) {
    const Prf prf(type);
    const size_t L = prf.prfLength();
    // The first block has no predecessor: T1 = prf(K, S | 1). Each later block puts the previous
    // one in front, so T2 = prf(K, T1 | S | 2), with the counter as a single trailing byte.
    std::vector<uint8_t> s1 = S;
    s1.push_back(1);
    const std::vector<uint8_t> t1 = prf.prf(K, s1);
    const std::vector<uint8_t> t2 = prf.tn(K, t1, S, 2);
    std::vector<uint8_t> input = t1;
    input.insert(input.end(), S.begin(), S.end());
    input.push_back(2);
    EXPECT_EQ(prf.prf(K, input), t2);

    // A request for exactly L bytes must stop after one block, and 2 * L must give both blocks
    // joined without a gap.
    EXPECT_EQ(t1, prf.prfplus(K, S, L));
    std::vector<uint8_t> both = t1;
    both.insert(both.end(), t2.begin(), t2.end());
    EXPECT_EQ(both, prf.prfplus(K, S, 2 * L));
    // A shorter output is a prefix of a longer one.
    const std::vector<uint8_t> longer = prf.prfplus(K, S, 96);
    // 72 is not a multiple of either block size: 20-byte blocks need four, cut from 80, and
    // 32-byte blocks need three, cut from 96.
    EXPECT_EQ(std::vector<uint8_t>(longer.begin(), longer.begin() + 72), prf.prfplus(K, S, 72));
  }
}

TEST(Prf, PrfPlusLengthLimits) {
  const Prf prf(Prf::PRF_HMAC_SHA1);
  const std::vector<uint8_t> K = repeat(9, 20), S = repeat(3, 10);
  // Zero bytes is a valid request, yet its result looks the same as a refusal. A caller that needs
  // to tell them apart must look at the length it asked for.
  EXPECT_TRUE(prf.prfplus(K, S, 0).empty());
  // 255 blocks of 20 bytes make 5100, the largest output for this type. One byte more would need
  // block 256, which does not fit the counter, and the request is refused as a whole rather than
  // shortened.
  EXPECT_EQ(255u * 20, prf.prfplus(K, S, 255 * 20).size());
  // The one-byte block counter cannot go further.
  EXPECT_TRUE(prf.prfplus(K, S, 255 * 20 + 1).empty());
}

}  // namespace
}  // namespace trelk

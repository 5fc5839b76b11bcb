/*
 * Tests CryptoContext from its table of codes and lengths up to whole data packets and RSA blocks.
 * In the data phase, contexts with the same key material but opposite roles exchange packets:
 * protect encrypts and then tags, check verifies the tag and then decrypts. The pre-shared-key
 * tests compare a derivation with reference material in the same way, through packets that the
 * other side accepts or refuses, without reading the keys. The RSA tests use two contexts that
 * hold each other's certificates. Failures appear as -1, false or an empty pointer, often together
 * with a log line that the test waits for.
 */
#include "crypto/crypto_context.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

#include "vectors/shared_key_vectors.inc"

using test::fromHex;
using test::toHex;
typedef std::vector<uint8_t> Bytes;
typedef CryptoContext C;

// Values wrap after 255: counting(44, 300) runs from 44 to 255 in its first 212 bytes and then
// goes on from 0. Neighbouring bytes differ, so shifted or reordered output is noticed, which a
// constant fill would hide.
Bytes counting(uint8_t from, size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// A line of our own, so that absence checks see everything logged before it. Each marker is
// new, so that one left from an earlier flush cannot end the wait early.
void flushLog(test::CaptureLog& cap) {
  static int count = 0;
  const std::string marker = "--flush " + std::to_string(++count) + "--";
  TLOG_ERROR << marker;
  ASSERT_TRUE(cap.waitFor(marker));
}

// ---------------------------------------------------------------------------------------------
// Codes and lengths

TEST(CryptoContextCodes, NamesValidityAndTailLengths) {
  struct Row {
    uint32_t code;
    bool valid;
    const char* name;
    // Number of bytes the integrity tail takes at the end of a packet. Codes that do not protect
    // data packets have 0, and so do unknown codes.
    size_t tail;
  };
  const Row rows[] = {
      {1, true, "SIGN_W_NULL", 0},
      {2, true, "CRYPT_W_NULL", 0},
      {3, true, "HASH_SUM", 0},
      {10, true, "CRYPT_W_NULL_DATA", 2},
      {21, true, "SIGN_W_PRIVATE_PKCS1", 0},
      {22, true, "CRYPT_W_PUBLIC_PKCS1", 0},
      {38, true, "CRYPT_W_PUBLIC_OAEP", 0},
      {259, true, "HASH_SHA1", 0},
      {515, true, "HASH_HMAC_SHA1", 0},
      {771, false, "UNKNOWN", 0},
      {4618, true, "CRYPT_W_BF_HMAC_SHA1", 12},
      {8970, true, "CRYPT_W_AES_CBC_HMAC_SHA256", 16},
      {0, false, "UNKNOWN", 0},
      {4, false, "UNKNOWN", 0},
      {0x230B, false, "UNKNOWN", 0},
      {0xFFFF, false, "UNKNOWN", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    // Some rows cast numbers that stand for no scheme. These must come back as invalid, "UNKNOWN"
    // and 0, so a number can be passed in before it has been checked.
    const C::code_t code = static_cast<C::code_t>(r.code);
    EXPECT_EQ(r.valid, C::valid(code));
    EXPECT_STREQ(r.name, C::codeName(code));
    EXPECT_EQ(r.tail, C::verificationLength(code));
  }
}

// Codes 1, 2, 10, 4618 and 8970 add a further block even when the input already fills its last
// one: for code 1, 127 bytes give 128 but 128 give 256. Data codes include their tail as well. For
// 8970, 100 bytes are padded to 112, then 16 bytes go in front and 16 behind, which makes 144; for
// 4618, 8 bytes become 16 + 8 + 12 = 36.
TEST(CryptoContextCodes, RequiredLength) {
  struct Row {
    uint32_t code;
    size_t n;
    size_t length;
  };
  // The RSA codes round up to whole 128-byte blocks, with 116 input bytes per block for 21 and 22
  // and 86 for 38. So 232 bytes take 2 blocks, or 256, and 87 bytes under code 38 also take 2.
  // Empty input needs 0. Hash codes and unknown codes give 0 for any length in the table.
  const Row rows[] = {
      {1, 0, 128},    {1, 127, 128},   {1, 128, 256},   {2, 0, 2},        {2, 1, 2},
      {2, 2, 4},      {10, 0, 4},      {10, 4, 8},      {10, 5, 8},       {10, 6, 10},
      {21, 0, 0},     {21, 1, 128},    {21, 116, 128},  {21, 117, 256},   {22, 0, 0},
      {22, 116, 128}, {22, 117, 256},  {22, 232, 256},  {38, 1, 128},     {38, 86, 128},
      {38, 87, 256},  {4618, 0, 28},   {4618, 7, 28},   {4618, 8, 36},    {8970, 0, 48},
      {8970, 15, 48}, {8970, 16, 64},  {8970, 100, 144}, {8970, 1400, 1440}, {3, 10, 0},
      {259, 10, 0},   {515, 10, 0},    {771, 10, 0},    {0, 10, 0},       {9999, 10, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.length, C::requiredLength(static_cast<C::code_t>(r.code), r.n))
        << "code " << r.code << " n " << r.n;
  }
}

TEST(CryptoContextModes, ConstructionDefaultsAndHandshakeMode) {
  C::Ptr ctx = C::create();
  EXPECT_EQ(C::SIGN_W_PRIVATE_PKCS1, ctx->signSPAttach);
  EXPECT_EQ(C::SIGN_W_PRIVATE_PKCS1, ctx->signSPConnect);
  EXPECT_EQ(C::CRYPT_W_PUBLIC_PKCS1, ctx->cryptSPConnect);
  EXPECT_EQ(C::HASH_HMAC_SHA1, ctx->hashCode);
  EXPECT_EQ(C::CRYPT_W_BF_HMAC_SHA1, ctx->dataCode);
  EXPECT_FALSE(ctx->forwarder);
  EXPECT_FALSE(ctx->sharedKeyCrypto);
  EXPECT_TRUE(ctx->secretKey.key.empty());
  // The key length follows the data code: 72 for the default, and 96 once the AES code is set, as
  // SetDataModeTakesOnlyDataCodes checks.
  EXPECT_EQ(72u, ctx->requiredKeyLength());

  // Handshake mode true selects the null codes and the plain sum; false has to bring back the
  // exact defaults, so switching there and back leaves these four fields as create() set them.
  ctx->setHandshakeMode(true);
  EXPECT_EQ(C::SIGN_W_NULL, ctx->signSPAttach);
  EXPECT_EQ(C::SIGN_W_NULL, ctx->signSPConnect);
  EXPECT_EQ(C::CRYPT_W_NULL, ctx->cryptSPConnect);
  EXPECT_EQ(C::HASH_SUM, ctx->hashCode);
  ctx->setHandshakeMode(false);
  EXPECT_EQ(C::SIGN_W_PRIVATE_PKCS1, ctx->signSPAttach);
  EXPECT_EQ(C::SIGN_W_PRIVATE_PKCS1, ctx->signSPConnect);
  EXPECT_EQ(C::CRYPT_W_PUBLIC_PKCS1, ctx->cryptSPConnect);
  EXPECT_EQ(C::HASH_HMAC_SHA1, ctx->hashCode);

  EXPECT_EQ(C::CRYPT_W_NULL_DATA, C::createNullCrypto()->dataCode);
}

TEST(CryptoContextModes, SetDataModeTakesOnlyDataCodes) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.trace", __FILE__, __LINE__);
  C::Ptr ctx = C::create();
  // The text between the brackets is not fixed by the test, so the parts before and after it are
  // searched for separately.
  EXPECT_TRUE(cap->waitFor("CONSTRUCT CRYPTOCONTEXT[") && cap->waitFor("] code=0x120a"));
  // The AES code comes last on purpose: the refused codes further down are expected to leave this
  // value in place, and 0x230a in the log line is the same number, 8970.
  for (uint32_t code : {10u, 4618u, 8970u}) {
    ctx->setDataMode(static_cast<C::code_t>(code));
    EXPECT_EQ(code, ctx->dataCode);
  }
  EXPECT_TRUE(cap->waitFor("setDataMode [") && cap->waitFor("] code=0x230a"));
  // 21 and 1 are valid codes, but for signing; 771 and 0 are not valid at all. Both kinds are
  // refused, and the previous data code stays.
  for (uint32_t code : {21u, 1u, 771u, 0u}) {
    ctx->setDataMode(static_cast<C::code_t>(code));
    EXPECT_EQ(C::CRYPT_W_AES_CBC_HMAC_SHA256, ctx->dataCode);
  }
  EXPECT_TRUE(cap->waitFor("Data crypto code '21(0x15) not supported"));
  EXPECT_TRUE(cap->waitFor("Data crypto code '771(0x303) not supported"));
  EXPECT_EQ(96u, ctx->requiredKeyLength());
}

// ---------------------------------------------------------------------------------------------
// Null data mode

TEST(CryptoContextNullData, ByteSumTail) {
  C::Ptr ctx = C::createNullCrypto();
  Bytes buf = {0x80, 0x80, 0x01, 0x00, 0x00};
  // The sum covers the bytes before the last two and is stored there high byte first: 0x80 + 0x80
  // + 0x01 = 0x101, which is written as 01 01. The length passed in includes the room for the
  // tail, and the return value is the tail length.
  ASSERT_EQ(2, ctx->insertSharedIntegrity(C::CRYPT_W_NULL_DATA, buf.data(), buf.size()));
  EXPECT_EQ((Bytes{0x80, 0x80, 0x01, 0x01, 0x01}), buf);
  EXPECT_EQ(2, ctx->verifySharedIntegrity(C::CRYPT_W_NULL_DATA, buf.data(), buf.size()));
  // A single flipped bit in the data or in the stored sum makes the two disagree, so each position
  // has to be detected, including the two tail bytes.
  for (size_t i = 0; i < buf.size(); ++i) {
    Bytes bad = buf;
    bad[i] ^= 0x04;
    EXPECT_EQ(-1, ctx->verifySharedIntegrity(C::CRYPT_W_NULL_DATA, bad.data(), bad.size())) << i;
  }
  // The sum wraps at 16 bits: 300 bytes of 0xFF sum to 76500 = 0x12AD4.
  Bytes big(302, 0xFF);
  // Only 16 bits are kept: 76500 - 65536 = 10964 = 0x2AD4. The old content of the tail, here 0xFF
  // twice, must not enter the sum.
  ASSERT_EQ(2, ctx->insertSharedIntegrity(C::CRYPT_W_NULL_DATA, big.data(), big.size()));
  EXPECT_EQ(0x2A, big[300]);
  EXPECT_EQ(0xD4, big[301]);

  // A buffer that is nothing but tail is legal: the sum of no bytes is 0, which matches the two
  // zero bytes.
  Bytes tail = {0x00, 0x00};
  EXPECT_EQ(2, ctx->verifySharedIntegrity(C::CRYPT_W_NULL_DATA, tail.data(), tail.size()));
  // One byte cannot hold the tail. Both calls have to refuse it before touching the buffer, which
  // the comparison afterwards confirms.
  Bytes one = {0x07};
  EXPECT_EQ(-1, ctx->insertSharedIntegrity(C::CRYPT_W_NULL_DATA, one.data(), one.size()));
  EXPECT_EQ(-1, ctx->verifySharedIntegrity(C::CRYPT_W_NULL_DATA, one.data(), one.size()));
  EXPECT_EQ(Bytes{0x07}, one);
  EXPECT_EQ(-1, ctx->verifySharedIntegrity(C::CRYPT_W_NULL_DATA, nullptr, 0));
}

// ---------------------------------------------------------------------------------------------
// Shared-key data phase

// A context whose data cipher comes from the given handshake material.
C::Ptr fromHandshake(const Bytes& material, bool client) {
  C::Ptr ctx = C::create();
  // The data code is set before initSharedKey, which uses it to decide whether a cipher is built
  // and how much key material it needs.
  ctx->setDataMode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  ctx->secretKey.reset(material.data(), material.size());
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the context is returned anyway.
  EXPECT_TRUE(ctx->initSharedKey(client));
  return ctx;
}

// A data packet as the crypto helper builds it: header, CRYPTO body, tail over everything.
Bytes protect(C& ctx, const Bytes& plain) {
  Bytes packet(16, 0x42);  // header stand-in
  auto body = ctx.encryptWithSharedKey(ctx.dataCode, plain.data(), plain.size());
  if (!body) return Bytes();
  packet.insert(packet.end(), body->begin(), body->end());
  // The tail's room is added before tagging, because insertSharedIntegrity takes the full length
  // and writes into the last bytes. For 100 plain bytes requiredLength gives 144 with the tail, so
  // with the 16-byte header the packet has 160 bytes.
  packet.resize(packet.size() + C::verificationLength(ctx.dataCode));
  // An empty result stands for a failed step. check refuses it because of its length, so the error
  // shows up at the receiving end of the test.
  if (ctx.insertSharedIntegrity(ctx.dataCode, packet.data(), packet.size()) != 16) return Bytes();
  return packet;
}

// Tag first, then decryption, as every received data packet is checked.
std::shared_ptr<Bytes> check(C& ctx, const Bytes& packet) {
  // 32 is the 16-byte header plus the 16-byte tag. The length test has to come first: it keeps the
  // unsigned size() - 32 below from wrapping, and it catches the empty packet that protect returns
  // on failure.
  if (packet.size() < 32 || ctx.verifySharedIntegrity(ctx.dataCode, packet.data(), packet.size()) != 16) {
    return nullptr;
  }
  return ctx.decryptWithSharedKey(ctx.dataCode, packet.data() + 16, packet.size() - 32);
}

// Role true sends to role false and back; the same role on both ends refuses every packet.
void expectRolesInteroperate(C& client, C& peer, C& secondClient) {
  // 100 is not a multiple of the 16-byte block, so padding has to be removed correctly for the
  // result to have the original length.
  const Bytes plain = counting(3, 100);
  auto atPeer = check(peer, protect(client, plain));
  ASSERT_TRUE(atPeer) << "role true -> role false";
  EXPECT_EQ(plain, *atPeer);
  auto atClient = check(client, protect(peer, plain));
  ASSERT_TRUE(atClient) << "role false -> role true";
  EXPECT_EQ(plain, *atClient);
  // secondClient has the same material and the same role as client, so it expects packets under
  // the keys of the other direction. Without this check, an implementation using one key pair for
  // both directions would pass.
  EXPECT_FALSE(check(secondClient, protect(client, plain))) << "role true -> role true";
}

TEST(CryptoContextDataPhase, HandshakeMaterialInBothRoles) {
  const Bytes m = fromHex(kMaterial);
  C::Ptr client = fromHandshake(m, true), peer = fromHandshake(m, false),
         other = fromHandshake(m, true);
  expectRolesInteroperate(*client, *peer, *other);

  // The engine's packet against the openssl reference: the tag role true writes is
  // HMAC-SHA256 under bytes 32..63, and role false takes it.
  Bytes packet = fromHex(kPacket);
  // Makes room for the tag behind the reference bytes. The tag is read back at offset 64, so
  // kPacket has to decode to exactly 64 bytes.
  packet.resize(packet.size() + 16);
  ASSERT_EQ(16, client->insertSharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, packet.data(), packet.size()));
  EXPECT_EQ(kTagUnder32, toHex(packet.data() + 64, 16));
  EXPECT_EQ(16, peer->verifySharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, packet.data(), packet.size()));
  // The same packet that peer has just accepted, offered to a context in the sender's own role.
  EXPECT_EQ(-1, other->verifySharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, packet.data(), packet.size()));
  // This ciphertext does not come from our own encryption. A mistake made the same way in
  // encrypting and decrypting would survive the round trips above but not this.
  const Bytes reference = fromHex(kAesVectors[3].underBytes0);
  auto plain = peer->decryptWithSharedKey(C::CRYPT_W_AES_CBC_HMAC_SHA256, reference.data(), reference.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(fromHex(kAesVectors[3].plain), *plain);
}

TEST(CryptoContextDataPhase, InitSharedKeyByDataCode) {
  test::ScopedCaptureLog cap;
  const Bytes m = fromHex(kMaterial);
  struct Case {
    const char* name;
    uint32_t code;
    size_t keyBytes;
    bool result;
    // Kept apart from the result, because the null code succeeds without having a cipher.
    bool cipher;
    const char* logged;
  };
  const Case cases[] = {
      {"null data", 10, 0, true, false, nullptr},
      {"no cipher for 4618", 4618, 96, false, false, nullptr},
      {"aes, 96 bytes", 8970, 96, true, true, nullptr},
      {"aes, 72 bytes", 8970, 72, false, false, "Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flushLog(*cap);
    // Clearing after the flush limits the count below to the lines of this row.
    cap->clear();
    C::Ptr ctx = C::create();
    ctx->setDataMode(static_cast<C::code_t>(c.code));
    // The rows with 96 bytes read that many from m, so kMaterial must not decode to fewer. A count
    // of 0 leaves the key empty, which the null code accepts.
    ctx->secretKey.reset(m.data(), c.keyBytes);
    EXPECT_EQ(c.result, ctx->initSharedKey(true));
    EXPECT_EQ(c.cipher, static_cast<bool>(ctx->sharedKeyCrypto));
    flushLog(*cap);
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap->waitFor(c.logged));
    } else {
      // The one line is the flush marker, so 4618 is expected to fail silently. The count holds
      // only while trace is off, since SetDataModeTakesOnlyDataCodes sees construction and
      // setDataMode log with trace on.
      EXPECT_EQ(1u, cap->lines().size()) << "nothing logged";
    }
  }
}

TEST(CryptoContextDataPhase, OperationsWithoutCipherOrWithAnotherCode) {
  test::ScopedCaptureLog cap;
  Bytes data(40, 0x11);
  // Has the AES data code but no initSharedKey call, so there is no cipher behind it. This is the
  // state of a context before its keys are agreed.
  C::Ptr bare = C::create();
  bare->setDataMode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  C::Ptr ready = fromHandshake(fromHex(kMaterial), true);

  flushLog(*cap);
  cap->clear();
  EXPECT_FALSE(bare->encryptWithSharedKey(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size()));
  EXPECT_FALSE(bare->encryptWithSharedKey(C::CRYPT_W_NULL_DATA, data.data(), data.size()));
  EXPECT_FALSE(bare->decryptWithSharedKey(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size()));
  EXPECT_EQ(-1, bare->insertSharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size()));
  EXPECT_EQ(-1, bare->verifySharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size()));
  // A refused insert must leave the buffer as it was; a tag half written over the last 16 bytes
  // would show here.
  EXPECT_EQ(Bytes(40, 0x11), data);
  flushLog(*cap);
  EXPECT_EQ(1u, cap->lines().size()) << "no cipher: empty results and no line";

  // With a cipher present, a code other than the cipher's is reported in the log, and encryption
  // and decryption use different texts. Without a cipher, the same kind of call above stayed
  // silent.
  EXPECT_FALSE(ready->encryptWithSharedKey(C::CRYPT_W_NULL_DATA, data.data(), data.size()));
  EXPECT_TRUE(cap->waitFor("Algorithm not implemented: 10"));
  EXPECT_FALSE(ready->decryptWithSharedKey(C::CRYPT_W_BF_HMAC_SHA1, data.data(), data.size()));
  EXPECT_TRUE(cap->waitFor("code: 4618 not supported"));
  for (uint32_t code : {4618u, 21u, 0u}) {
    EXPECT_EQ(-1, ready->insertSharedIntegrity(static_cast<C::code_t>(code), data.data(), data.size()));
    EXPECT_EQ(-1, ready->verifySharedIntegrity(static_cast<C::code_t>(code), data.data(), data.size()));
  }
  EXPECT_EQ(Bytes(40, 0x11), data);
  // One byte less than the 16-byte tag, so there is no room to write it.
  EXPECT_EQ(-1, ready->insertSharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), 15));
}

TEST(CryptoContextDataPhase, DecryptionDumpsTheCiphertextAtUser4) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.user4", __FILE__, __LINE__);
  C::Ptr ctx = C::create();
  const Bytes data = counting(0x30, 20);
  // There is no cipher, so the call returns nothing, and yet the dump is expected. The ciphertext
  // therefore has to be logged before the check for a cipher.
  EXPECT_FALSE(ctx->decryptWithSharedKey(C::CRYPT_W_AES_CBC_HMAC_SHA256, data.data(), data.size()));
  EXPECT_TRUE(cap->waitFor("decrypting packet with a shared key packet:\n"));
}

// ---------------------------------------------------------------------------------------------
// Pre-shared-key derivation

std::array<uint8_t, 16> pskKey() {
  std::array<uint8_t, 16> key{};
  // The copy runs over the decoded bytes, so kPsk must not decode to more than the 16 that the
  // array holds.
  const Bytes b = fromHex(kPsk);
  std::copy(b.begin(), b.end(), key.begin());
  return key;
}

// This overload takes finished key material and derives nothing, which lets a test load reference
// output directly. It sets the data code itself, so no setDataMode call is needed.
C::Ptr fromMaterial(const Bytes& m, bool client) {
  C::Ptr ctx = C::create();
  EXPECT_TRUE(ctx->initUtrelkSharedKey(client, C::span(m)));
  return ctx;
}

TEST(CryptoContextPsk, TextAndKeyMatchTheOpensslDerivation) {
  const Bytes reference = fromHex(kPskMaterial);
  C::Ptr client = C::create();
  ASSERT_TRUE(client->initUtrelkSharedKey(true, kPskText, pskKey()));
  EXPECT_EQ(C::CRYPT_W_AES_CBC_HMAC_SHA256, client->dataCode);
  // Both hold the reference material and differ in role: peer has to understand the client's
  // packets, and other has to refuse them.
  C::Ptr peer = fromMaterial(reference, false), other = fromMaterial(reference, true);
  // The derived keys are not read. Traffic in both directions works only if the encryption and tag
  // keys of both roles equal those from the reference.
  expectRolesInteroperate(*client, *peer, *other);

  // The (A, B) form is the same derivation.
  const std::string text = kPskText;
  const Bytes A(text.begin(), text.end()), B = fromHex(kPsk);
  C::Ptr spans = C::create();
  ASSERT_TRUE(spans->initUtrelkSharedKey(false, C::span(A), C::span(B)));
  // The spans context was set up in role false, so it can take the peer's place opposite the same
  // client.
  expectRolesInteroperate(*client, *spans, *other);
}

TEST(CryptoContextPsk, HandshakeValuesMatchTheOpensslDerivation) {
  SharedKeyHandshake hs;
  // The four values together run from 1 to 128 without a repeat, so a derivation that mixed up
  // their order or used one of them twice could not reach the reference material.
  const Bytes n1 = counting(1, 32), n2 = counting(33, 32), r1 = counting(65, 32), r2 = counting(97, 32);
  std::copy(n1.begin(), n1.end(), hs.initiatorNonce.begin());
  std::copy(n2.begin(), n2.end(), hs.responderNonce.begin());
  std::copy(r1.begin(), r1.end(), hs.initiatorRandom.begin());
  std::copy(r2.begin(), r2.end(), hs.responderRandom.begin());
  C::Ptr client = C::create();
  ASSERT_TRUE(client->initUtrelkSharedKey(true, hs));
  const Bytes reference = fromHex(kHandshakeMaterial);
  C::Ptr peer = fromMaterial(reference, false), other = fromMaterial(reference, true);
  expectRolesInteroperate(*client, *peer, *other);

  // Swapping two of the values gives other keys.
  std::swap(hs.initiatorRandom, hs.responderRandom);
  C::Ptr swapped = C::create();
  ASSERT_TRUE(swapped->initUtrelkSharedKey(true, hs));
  // swapped has role true and peer role false, so the roles fit and the packet is refused for its
  // keys alone. The derivation itself succeeds with any values; a mismatch is first noticed at the
  // tag.
  EXPECT_FALSE(check(*peer, protect(*swapped, Bytes{1})));
}

TEST(CryptoContextPsk, EveryByteOfTextAndKeyCounts) {
  C::Ptr reference = C::create();
  ASSERT_TRUE(reference->initUtrelkSharedKey(false, kPskText, pskKey()));
  C::Ptr same = C::create();
  ASSERT_TRUE(same->initUtrelkSharedKey(true, kPskText, pskKey()));
  // Both sides agree before anything is changed. Without this, the refusals in the loops could
  // come from a setup that never works.
  ASSERT_TRUE(check(*reference, protect(*same, Bytes{9})));

  const std::string text = kPskText;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // Flips the lowest bit of one character. The changed text is still a usable key, so
    // initialisation must succeed and only the packet check may fail.
    changed[i] ^= 0x01;
    C::Ptr ctx = C::create();
    ASSERT_TRUE(ctx->initUtrelkSharedKey(true, changed, pskKey()));
    EXPECT_FALSE(check(*reference, protect(*ctx, Bytes{9}))) << "text byte " << i;
  }
  for (size_t i = 0; i < 16; ++i) {
    std::array<uint8_t, 16> key = pskKey();
    // Here the highest bit is flipped, so a derivation that dropped the top bit of a key byte
    // would be caught.
    key[i] ^= 0x80;
    C::Ptr ctx = C::create();
    ASSERT_TRUE(ctx->initUtrelkSharedKey(true, kPskText, key));
    EXPECT_FALSE(check(*reference, protect(*ctx, Bytes{9}))) << "key byte " << i;
  }
}

TEST(CryptoContextPsk, ShortMaterialFailsButSetsTheDataCode) {
  test::ScopedCaptureLog cap;
  // One byte short of the 96 that the AES code needs.
  const Bytes m(95, 0x01);
  // Starting from the null code makes the change visible: the data code has to become the AES one
  // although the initialisation fails. A caller cannot take the new code as a sign that a cipher
  // exists.
  C::Ptr ctx = C::createNullCrypto();
  EXPECT_FALSE(ctx->initUtrelkSharedKey(true, C::span(m)));
  EXPECT_EQ(C::CRYPT_W_AES_CBC_HMAC_SHA256, ctx->dataCode);
  EXPECT_FALSE(ctx->sharedKeyCrypto);
  EXPECT_TRUE(cap->waitFor("Can't initialise AES128_CBC_HMAC_SHA256 crypto scheme"));
  // An empty text is a valid (if weak) HMAC key.
  EXPECT_TRUE(ctx->initUtrelkSharedKey(true, std::string(), pskKey()));
}

// ---------------------------------------------------------------------------------------------
// RSA block operations

Certificate::Ptr certOf(X509* x509, EVP_PKEY* key) {
  // The smart pointers below release one reference each when the Certificate dies. Taking an extra
  // reference first keeps the suite's static objects alive for later tests. The key may be null,
  // the X509 may not.
  X509_up_ref(x509);
  if (key != nullptr) EVP_PKEY_up_ref(key);
  return std::make_shared<Certificate>(X509Ptr(x509), EVPPkeyPtr(key), Certificate::TYPE_X509);
}

class CryptoContextRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 1024-bit keys give the 128-byte blocks that the RSA operations require. The 2048-bit key is
    // there to be refused.
    keyA_ = test::makeRsaKey(1024).release();
    keyB_ = test::makeRsaKey(1024).release();
    key2048_ = test::makeRsaKey(2048).release();
    x509A_ = test::makeCertificate({"alice", "", {}}, keyA_, nullptr, nullptr).release();
    x509B_ = test::makeCertificate({"bob", "", {}}, keyB_, nullptr, nullptr).release();
    x509Big_ = test::makeCertificate({"big", "", {}}, key2048_, nullptr, nullptr).release();
  }
  static void TearDownTestSuite() {
    for (X509* x : {x509A_, x509B_, x509Big_}) X509_free(x);
    for (EVP_PKEY* k : {keyA_, keyB_, key2048_}) EVP_PKEY_free(k);
  }

  // A holds alice's key and bob's certificate, B the other way round.
  void SetUp() override {
    // Contexts are rebuilt for each test, because tests change them: Print switches the handshake
    // mode and replaces certificates. The costly keys and X.509 objects stay shared.
    a_ = C::create();
    a_->localCertificate = certOf(x509A_, keyA_);
    a_->remoteCertificate = certOf(x509B_, nullptr);
    b_ = C::create();
    b_->localCertificate = certOf(x509B_, keyB_);
    b_->remoteCertificate = certOf(x509A_, nullptr);
  }

  static std::string publicPem(EVP_PKEY* key) {
    BIOPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    // Points into the BIO's buffer, so the text is copied by length before bio is freed at the end
    // of the function.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  static EVP_PKEY* keyA_;
  static EVP_PKEY* keyB_;
  static EVP_PKEY* key2048_;
  static X509* x509A_;
  static X509* x509B_;
  static X509* x509Big_;
  C::Ptr a_;
  C::Ptr b_;
};

EVP_PKEY* CryptoContextRsa::keyA_ = nullptr;
EVP_PKEY* CryptoContextRsa::keyB_ = nullptr;
EVP_PKEY* CryptoContextRsa::key2048_ = nullptr;
X509* CryptoContextRsa::x509A_ = nullptr;
X509* CryptoContextRsa::x509B_ = nullptr;
X509* CryptoContextRsa::x509Big_ = nullptr;

TEST_F(CryptoContextRsa, BetweenTwoKeyPairs) {
  struct Case {
    uint32_t code;
    size_t n;
  };
  // The sizes lie on both sides of the block limits: 116 and 117 for codes 21 and 22, 86 and 87
  // for 38. The longer ones need three blocks: 300 bytes split into 116 + 116 + 68 and give 384
  // bytes of output.
  const Case cases[] = {{21, 1}, {21, 116}, {21, 117}, {21, 300}, {22, 1}, {22, 116},
                        {22, 117}, {22, 250}, {38, 1}, {38, 86}, {38, 87}, {38, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code) + " n " + std::to_string(c.n));
    const C::code_t code = static_cast<C::code_t>(c.code);
    const Bytes plain = counting(static_cast<uint8_t>(c.n), c.n);
    Bytes wire(C::requiredLength(code, c.n));
    // As large as the ciphertext and so larger than the plain text. The return value, not the
    // buffer size, tells how many bytes are valid.
    Bytes back(wire.size());
    const bool sign = code == C::SIGN_W_PRIVATE_PKCS1;
    // Signing uses a's private key, and b recovers the data with a's certificate; encryption uses
    // b's certificate and needs b's private key. This is why SetUp gives each side the other's
    // certificate.
    const int n = sign ? a_->encryptWithPrivateKey(code, plain.data(), plain.size(), wire.data(), wire.size())
                       : a_->encryptWithPublicKey(code, plain.data(), plain.size(), wire.data(), wire.size());
    ASSERT_EQ(static_cast<int>(wire.size()), n);
    const int m = sign ? b_->decryptWithRemotePublicKey(code, wire.data(), wire.size(), back.data(), back.size())
                       : b_->decryptWithPrivateKey(code, wire.data(), wire.size(), back.data(), back.size());
    ASSERT_EQ(static_cast<int>(c.n), m);
    EXPECT_EQ(plain, Bytes(back.begin(), back.begin() + m));

    // The wrong key pair never reads it.
    const int wrong = sign ? a_->decryptWithRemotePublicKey(code, wire.data(), wire.size(), back.data(), back.size())
                           : a_->decryptWithPrivateKey(code, wire.data(), wire.size(), back.data(), back.size());
    // The test does not insist on -1. PKCS#1 v1.5 padding can look right by chance under a wrong
    // key, and some OpenSSL versions return made-up bytes instead of an error. What must not
    // happen is the right length together with the right content.
    EXPECT_TRUE(wrong != static_cast<int>(c.n) || Bytes(back.begin(), back.begin() + c.n) != plain);
  }
}

TEST_F(CryptoContextRsa, AgreesWithTheOpensslCommandLine) {
  if (!test::haveOpensslTool()) {
    GTEST_SKIP() << "openssl command-line tool not available";
  }
  test::TempDir dir;
  const std::string pubA = test::writeFile((dir / "a.pem").string(), publicPem(keyA_));
  const std::string pubB = test::writeFile((dir / "b.pem").string(), publicPem(keyB_));
  // 116 bytes is the most that fits into one block for codes 21 and 22, so the tool and the
  // context both deal with a single 128-byte block.
  const Bytes plain = counting(0x20, 116);
  int status = -1;

  // Code 21 is the raw private-key operation: openssl recovers the chunk with the public key.
  Bytes sig(128);
  ASSERT_EQ(128, a_->encryptWithPrivateKey(C::SIGN_W_PRIVATE_PKCS1, plain.data(), plain.size(), sig.data(), sig.size()));
  const std::string recovered = test::runCommand(
      "printf %s " + toHex(sig.data(), sig.size()) + " | xxd -r -p | openssl pkeyutl -verifyrecover -pubin -inkey " +
          pubA + " -pkeyopt rsa_padding_mode:pkcs1 | xxd -p -c 1000 | tr -d '\\n'",
      status);
  ASSERT_EQ(0, status);
  EXPECT_EQ(toHex(plain.data(), plain.size()), recovered);

  // Blocks openssl encrypts for bob, in both paddings, bob's context decrypts.
  const std::pair<const char*, uint32_t> paddings[] = {{"pkcs1", 22}, {"oaep", 38}};
  for (const auto& p : paddings) {
    SCOPED_TRACE(p.first);
    // OAEP with SHA-1 takes 42 bytes of the 128-byte block, which leaves 86.
    const size_t n = p.second == 38 ? 86 : 116;
    const std::string block = test::runCommand(
        "printf %s " + toHex(plain.data(), n) + " | xxd -r -p | openssl pkeyutl -encrypt -pubin -inkey " + pubB +
            " -pkeyopt rsa_padding_mode:" + p.first + " | xxd -p -c 1000 | tr -d '\\n'",
        status);
    ASSERT_EQ(0, status);
    const Bytes wire = fromHex(block);
    ASSERT_EQ(128u, wire.size());
    Bytes out(128);
    ASSERT_EQ(static_cast<int>(n),
              b_->decryptWithPrivateKey(static_cast<C::code_t>(p.second), wire.data(), wire.size(), out.data(), out.size()));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + n), Bytes(out.begin(), out.begin() + n));
  }
}

TEST_F(CryptoContextRsa, RefusalsInTheirOrder) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.warn", __FILE__, __LINE__);
  const Bytes in(130, 0x01);
  // Larger than any outLen in the table, so the length passed in decides the result and not the
  // real size of the buffer.
  Bytes out(512);
  C::Ptr empty = C::create();
  C::Ptr noKey = C::create();
  noKey->localCertificate = certOf(x509A_, nullptr);
  C::Ptr big = C::create();
  big->localCertificate = certOf(x509Big_, key2048_);
  big->remoteCertificate = certOf(x509Big_, nullptr);
  // A certificate object without X.509 or DER counts as absent.
  C::Ptr hollow = C::create();
  hollow->unconfirmedCertificate =
      std::make_shared<Certificate>(X509Ptr(), EVPPkeyPtr(), Certificate::TYPE_X509);
  hollow->remoteCertificate = nullptr;
  C::Ptr hollowRemote = C::create();
  hollowRemote->remoteCertificate = hollow->unconfirmedCertificate;

  enum Op { SIGN, RECOVER, ENCRYPT, DECRYPT };
  struct Case {
    const char* name;
    C::Ptr ctx;
    Op op;
    uint32_t code;
    size_t inLen;
    size_t outLen;
    const char* logged;
  };
  // Each row is built to get past the checks before the one it names. Code 1 with 10 bytes needs
  // 128, which the buffer has, so the refusal is about the code; code 3 has a required length of 0
  // and is reported as unsupported. The last row shows that encryption also refuses a buffer
  // larger than needed: 117 bytes need 256, and 384 are offered.
  const Case cases[] = {
      {"sign without certificate", empty, SIGN, 21, 10, 128, "No local certificate"},
      {"decrypt without certificate", empty, DECRYPT, 22, 128, 128, "No local certificate"},
      {"encrypt without remote", empty, ENCRYPT, 22, 10, 128, "No remote certificate"},
      {"recover without remote", empty, RECOVER, 21, 128, 128, "No remote certificate"},
      {"empty input", a_, SIGN, 21, 0, 128, "Buffers must be nonzero"},
      {"empty output", a_, DECRYPT, 22, 128, 0, "Buffers must be nonzero"},
      // Results are ints; nothing is read before the lengths are checked.
      {"input beyond int", a_, SIGN, 21, size_t(INT_MAX) + 1, 128, "Buffers too large: 2147483648 128"},
      {"code without a rule", a_, SIGN, 3, 10, 128, "Algorithm not supported: 3"},
      {"output too small", a_, ENCRYPT, 22, 117, 128, "Resultbuffer too small: 128, required: 256"},
      {"output too small for OAEP", a_, ENCRYPT, 38, 87, 255, "Resultbuffer too small: 255, required: 256"},
      {"partial block", a_, DECRYPT, 22, 130, 512, "Can only en/decrypt buffers of size n*128 bytes, this is 130"},
      {"partial block to recover", a_, RECOVER, 21, 127, 512, "Can only en/decrypt buffers of size n*128 bytes, this is 127"},
      {"sign with another code", a_, SIGN, 1, 10, 128, "code must be SIGN_W_PRIVATE_PKCS1, it is: 1"},
      {"recover with another code", a_, RECOVER, 22, 128, 128, "code must be SIGN_W_PRIVATE_PKCS1, it is: 22"},
      {"encrypt with another code", a_, ENCRYPT, 21, 10, 128,
       "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: 21"},
      {"decrypt with another code", a_, DECRYPT, 2, 128, 128,
       "code must be CRYPT_W_PUBLIC_PKCS1 or CRYPT_W_PUBLIC_OAEP, it is: 2"},
      {"no private key", noKey, SIGN, 21, 10, 128, "Private key was not set in context"},
      {"no private key to decrypt", noKey, DECRYPT, 22, 128, 128, "Private key was not set in context"},
      {"recover with a hollow certificate", hollow, RECOVER, 21, 128, 128, "Remote certificate not set"},
      {"encrypt for a hollow certificate", hollowRemote, ENCRYPT, 22, 10, 128, "No remote certificate"},
      {"2048-bit sign", big, SIGN, 21, 10, 128, "RSA_size(key) is 256, it must be 128"},
      {"2048-bit decrypt", big, DECRYPT, 22, 256, 256, "RSA_size(key) is 256, it must be 128"},
      {"2048-bit encrypt", big, ENCRYPT, 22, 10, 128, "RSA_size(publicKey) is 256, it must be 128"},
      {"2048-bit recover", big, RECOVER, 21, 256, 256, "RSA_size(publicKey) is 256, it must be 128"},
      {"garbage block", b_, DECRYPT, 22, 128, 128, "error:"},
      {"input too long for the buffer", a_, ENCRYPT, 22, 117, 384, "Bad sizes: 117 117 256 384"},
  };
  // The capture is cleared at the start of each round, so a message from an earlier row cannot
  // satisfy this one. Nothing clears it after the last row, and the check behind the loop reads
  // that row's lines, so the row has to stay last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flushLog(*cap);
    cap->clear();
    const C::code_t code = static_cast<C::code_t>(c.code);
    const uint8_t* inP = c.inLen > 0 ? in.data() : nullptr;
    // Starts at 0, so a row whose operation is not dispatched fails the comparison with -1.
    int r = 0;
    switch (c.op) {
      case SIGN: r = c.ctx->encryptWithPrivateKey(code, inP, c.inLen, out.data(), c.outLen); break;
      case RECOVER: r = c.ctx->decryptWithRemotePublicKey(code, inP, c.inLen, out.data(), c.outLen); break;
      case ENCRYPT: r = c.ctx->encryptWithPublicKey(code, inP, c.inLen, out.data(), c.outLen); break;
      case DECRYPT: r = c.ctx->decryptWithPrivateKey(code, inP, c.inLen, out.data(), c.outLen); break;
    }
    EXPECT_EQ(-1, r);
    flushLog(*cap);
    EXPECT_TRUE(cap->waitFor(c.logged));
  }
  // The two blocks of the too-long input were announced.
  EXPECT_TRUE(cap->waitFor("Multibuffer encryptWithPublicKey: 2"));
}

TEST_F(CryptoContextRsa, MultiBlockWarningsAndShortResultBuffer) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.warn", __FILE__, __LINE__);
  // 232 is two full blocks of 116 bytes, which makes 256 bytes on the wire.
  const Bytes plain = counting(1, 232);
  Bytes wire(256), back(232);
  ASSERT_EQ(256, a_->encryptWithPrivateKey(C::SIGN_W_PRIVATE_PKCS1, plain.data(), plain.size(), wire.data(), wire.size()));
  EXPECT_TRUE(cap->waitFor("Multibuffer encryptWithPrivateKey: 2"));
  ASSERT_EQ(232, b_->decryptWithRemotePublicKey(C::SIGN_W_PRIVATE_PKCS1, wire.data(), wire.size(), back.data(), back.size()));
  EXPECT_TRUE(cap->waitFor("Multibuffer decryptWithRemotePublicKey: 2"));
  // The first block's 116 bytes fit into 200, but the second brings the total to 232. The message
  // gives the size needed and the size offered.
  EXPECT_EQ(-1, b_->decryptWithRemotePublicKey(C::SIGN_W_PRIVATE_PKCS1, wire.data(), wire.size(), back.data(), 200));
  EXPECT_TRUE(cap->waitFor("Result buffer is too small in decryptWithRemotePublicKey: 232>200"));

  ASSERT_EQ(256, a_->encryptWithPublicKey(C::CRYPT_W_PUBLIC_PKCS1, plain.data(), plain.size(), wire.data(), wire.size()));
  // The buffer holds exactly one block's content, so the refusal again comes from the second
  // block.
  EXPECT_EQ(-1, b_->decryptWithPrivateKey(C::CRYPT_W_PUBLIC_PKCS1, wire.data(), wire.size(), back.data(), 116));
  EXPECT_TRUE(cap->waitFor("Multibuffer decryptWithPrivateKey: 2"));
  EXPECT_TRUE(cap->waitFor("Result buffer is too small in decryptWithPrivateKey: 232>116"));
}

TEST_F(CryptoContextRsa, UnconfirmedCertificateUntilOneIsAccepted) {
  const Bytes plain = counting(5, 50);
  Bytes wire(128), back(128);
  ASSERT_EQ(128, a_->encryptWithPrivateKey(C::SIGN_W_PRIVATE_PKCS1, plain.data(), plain.size(), wire.data(), wire.size()));
  C::Ptr receiver = C::create();
  receiver->unconfirmedCertificate = certOf(x509A_, nullptr);
  EXPECT_EQ(50, receiver->decryptWithRemotePublicKey(C::SIGN_W_PRIVATE_PKCS1, wire.data(), wire.size(), back.data(), back.size()));
  // Once a remote certificate is set it is the one used.
  receiver->remoteCertificate = certOf(x509B_, nullptr);
  // The signature was made with alice's key and bob's certificate is now set. Alice's certificate
  // is still present as the unconfirmed one, so reading 50 bytes here would mean that it was still
  // being used.
  EXPECT_NE(50, receiver->decryptWithRemotePublicKey(C::SIGN_W_PRIVATE_PKCS1, wire.data(), wire.size(), back.data(), back.size()));
  // Encryption never falls back to the unconfirmed one.
  C::Ptr unconfirmedOnly = C::create();
  unconfirmedOnly->unconfirmedCertificate = certOf(x509A_, nullptr);
  EXPECT_EQ(-1, unconfirmedOnly->encryptWithPublicKey(C::CRYPT_W_PUBLIC_PKCS1, plain.data(), plain.size(), wire.data(), wire.size()));
}

TEST_F(CryptoContextRsa, CertificateSelfTest) {
  EXPECT_TRUE(C::verifyCertificate(certOf(x509A_, keyA_)));
  EXPECT_FALSE(C::verifyCertificate(certOf(x509A_, nullptr)));
  EXPECT_FALSE(C::verifyCertificate(certOf(x509A_, keyB_))) << "key of another certificate";
  // Key and certificate belong together, but the self-test runs on 128-byte blocks, so a 2048-bit
  // pair is refused like in the block operations.
  EXPECT_FALSE(C::verifyCertificate(certOf(x509Big_, key2048_)));
  EXPECT_FALSE(C::verifyCertificate(nullptr));
}

TEST_F(CryptoContextRsa, CertificateChecks) {
  test::ScopedCaptureLog cap;
  Log::enableString("crypto.warn", __FILE__, __LINE__);
  test::TestCa ca;
  // Both are issued for keyA_, so they pair with alice's private key in the table and pass the key
  // match. The rows then differ only in the e-mail address.
  X509Ptr noMail = ca.issue({"device", "", {}}, keyA_);
  X509Ptr withMail = ca.issue({"", "user@example.org", {}}, keyA_);
  struct Case {
    const char* name;
    Certificate::Ptr local;
    Certificate::Ptr remote;
    // Says whether the remote certificate is checked too. With false, a missing one is no error,
    // as the two "issued" rows show.
    bool withRemote;
    // Expected for both verify and isServer. Client status asks for more: an issued certificate
    // without an e-mail address passes as a server but not as a client.
    bool server;
    bool client;
    const char* logged;
  };
  const Case cases[] = {
      {"no local", nullptr, nullptr, false, false, false, "No local certificate set"},
      {"no key", certOf(x509A_, nullptr), nullptr, false, false, false, "No private key set"},
      {"key of another", certOf(x509A_, keyB_), nullptr, false, false, false, "Publickey and privatekey does not match"},
      {"no remote", certOf(x509A_, keyA_), nullptr, true, false, false, "No remote certificate set"},
      {"self-signed", certOf(x509A_, keyA_), certOf(x509B_, nullptr), true, true, true, nullptr},
      {"issued with one mail", certOf(withMail.get(), keyA_), nullptr, false, true, true, nullptr},
      {"issued without mail", certOf(noMail.get(), keyA_), nullptr, false, true, false, "Not a Client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flushLog(*cap);
    cap->clear();
    C::Ptr ctx = C::create();
    ctx->localCertificate = c.local;
    ctx->remoteCertificate = c.remote;
    EXPECT_EQ(c.server, ctx->verify(c.withRemote));
    EXPECT_EQ(c.server, ctx->isServer(c.withRemote));
    EXPECT_EQ(c.client, ctx->isClient(c.withRemote));
    flushLog(*cap);
    if (c.logged != nullptr) {
      EXPECT_TRUE(cap->waitFor(c.logged));
    }
    // hasNow does not wait, so it is meaningful only after the flush above has let the earlier
    // lines through. The final message of each role must appear exactly when that role is refused.
    EXPECT_EQ(!c.server, cap->hasNow("ServerPeerContext verification failed on current context"));
    EXPECT_EQ(!c.client, cap->hasNow("ClientPeerContext verification failed on current context"));
  }
}

TEST_F(CryptoContextRsa, Print) {
  std::ostringstream fresh;
  fresh << *C::create();
  EXPECT_EQ(
      "  signSPAttach  : SIGN_W_PRIVATE_PKCS1\n"
      "  signSPConnect : SIGN_W_PRIVATE_PKCS1\n"
      "  cryptSPConnect: CRYPT_W_PUBLIC_PKCS1\n"
      "  Certificate Local      : none\n"
      "  Certificate Remote     : none\n"
      "  Certificate Unconfirmed: none\n",
      fresh.str());

  test::TestCa ca;
  X509Ptr device = ca.issue({"device", "", {}}, keyB_);
  a_->setHandshakeMode(true);
  // This device certificate is issued and has no e-mail address, so its user id is empty and it is
  // no client. Its line below therefore ends after the colon, unlike the "none" of an absent
  // certificate. Alice and bob are self-signed and show their common names.
  a_->remoteCertificate = certOf(device.get(), nullptr);
  a_->unconfirmedCertificate = certOf(x509B_, nullptr);
  std::ostringstream os;
  os << *a_;
  EXPECT_EQ(
      "  signSPAttach  : SIGN_W_NULL\n"
      "  signSPConnect : SIGN_W_NULL\n"
      "  cryptSPConnect: CRYPT_W_NULL\n"
      "  Certificate Local      : alice + key + client\n"
      "  Certificate Remote     : \n"
      "  Certificate Unconfirmed: bob + client\n",
      os.str());
}

// ---------------------------------------------------------------------------------------------
// Key material stays out of the log

std::string spaced(const std::string& hex) {
  // Turns "a1b2c3" into "a1 b2 c3", the way a hex dump separates bytes. The space goes before each
  // pair but the first, so the result can be found in the middle of a dump line.
  std::string s;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) s += ' ';
    s += hex.substr(i, 2);
  }
  return s;
}

TEST(CryptoContextLog, NoKeyMaterialEvenWithEveryBitOn) {
  test::ScopedCaptureLog cap;
  // Every log bit is on, so the search below also covers dumps that are normally switched off.
  Log::enableString("*.all", __FILE__, __LINE__);
  const Bytes material = fromHex(kPskMaterial);
  C::Ptr client = C::create();
  ASSERT_TRUE(client->initUtrelkSharedKey(true, kPskText, pskKey()));
  C::Ptr peer = fromMaterial(material, false);
  C::Ptr handshake = fromHandshake(material, true);
  const Bytes packet = protect(*client, counting(0, 64));
  ASSERT_TRUE(check(*peer, packet));
  // Same material and same role as the sender, so the packet is refused. This brings the output of
  // the failure path into the search as well.
  EXPECT_FALSE(check(*handshake, packet));
  std::ostringstream os;
  os << *client;
  // The printed form of the context goes through the log too, so one search covers both outputs.
  TLOG_ERROR << os.str();
  flushLog(*cap);

  // Every 8-byte window of the PSK and of the material, in compact and dump form, either case.
  std::vector<std::string> secrets;
  const Bytes psk = fromHex(kPsk);
  for (const Bytes* b : {&psk, &material}) {
    // i moves on by 8, so the pieces lie side by side: bytes 0 to 7, then 8 to 15, and so on. A
    // leaked run of 15 bytes contains at least one complete piece wherever it starts.
    for (size_t i = 0; i + 8 <= b->size(); i += 8) {
      const std::string hex = toHex(b->data() + i, 8);
      std::string upper = hex;
      std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
      for (const std::string& s : {hex, upper, spaced(hex), spaced(upper)}) secrets.push_back(s);
    }
  }
  // Without any captured lines the search below would succeed while checking nothing.
  ASSERT_GT(cap->lines().size(), 3u) << "the operations logged something";
  for (const auto& line : cap->lines()) {
    for (const std::string& s : secrets) {
      ASSERT_EQ(std::string::npos, line.text.find(s)) << line.text;
    }
  }
}

}  // namespace
}  // namespace trelk

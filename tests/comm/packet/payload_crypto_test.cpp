/*
 * Drives CRYPTO payloads from construction through encoding to decoding, and compares lengths,
 * wire bytes, states and printed text with values worked out by hand. The plain tests use null
 * modes or a shared AES key and mostly go through encoded and decodeOne. The RSA fixture adds key
 * pairs for sender, receiver and outsider, and reads complete packets. The result of a decode
 * depends on the context handed in: the same bytes can open, fail or stay encrypted. AES packets
 * need one more step after encoding, because the integrity bytes are reserved first and filled in
 * over the finished packet.
 */
#include "comm/packet/payload_crypto.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_verify.h"
#include "payload_bytes.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

using test::Bytes;
using test::counting;
using test::decodeOne;
using test::encoded;
using test::printed;
typedef CryptoContext C;

// The mutable reference keeps temporaries from binding, so each caller passes a named vector that
// outlives the payload, whether or not Buffer copies the bytes.
std::shared_ptr<Buffer> dataOf(Bytes& bytes) {
  return std::make_shared<Buffer>(bytes.data(), bytes.size());
}

// A context in the AES data mode keyed from fixed material, in the given role.
C::Ptr aesContext(bool client) {
  // The mode is set and the secret filled before initSharedKey derives from them. The material is
  // the same on each call, so two contexts made here share a secret and differ in their role
  // alone.
  C::Ptr ctx = C::create();
  ctx->setDataMode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  const Bytes material = counting(0x40, ctx->requiredKeyLength());
  ctx->secretKey.reset(material.data(), material.size());
  EXPECT_TRUE(ctx->initSharedKey(client));
  return ctx;
}

TEST(PayloadCrypto, NullDataLayout) {
  C::Ptr ctx = C::createNullCrypto();
  struct Case {
    size_t n;
    size_t required;
    Bytes padding;
  };
  // Padding fills the data up to an even size with at least one byte, each byte holding the
  // padding count, and two integrity bytes follow. 5 bytes take 1 + 2 and give 8; 6 are even
  // already, take 2 + 2 and give 10; no data at all still gives 4.
  const Case cases[] = {{5, 8, {0x01}}, {6, 10, {0x02, 0x02}}, {0, 4, {0x02, 0x02}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Bytes data = counting(0x61, c.n);
    PayloadCrypto payload(C::CRYPT_W_NULL_DATA, ctx, dataOf(data));
    EXPECT_EQ(Payload::ENCODABLE, payload.state());
    EXPECT_EQ(6 + c.required, payload.length());
    EXPECT_FALSE(payload.hasPayloads());
    // The integrity field is left as the output held it, for the packet's tail.
    OBufferOwner out(payload.length());
    std::fill(out.start(), out.end(), 0xEE);
    ASSERT_TRUE(payload.encode(out));
    // The two tail bytes count as used although encode did not write them. If they were left out
    // of the count, the packet's length would miss its own integrity field.
    EXPECT_EQ(0u, out.free());
    const Bytes expected = test::concat({{0x36, 0x00, 0x00, static_cast<uint8_t>(6 + c.required), 0x00, 0x0A},
                                         data, c.padding, {0xEE, 0xEE}});
    EXPECT_EQ(expected, out.toVector());

    // Read back with the null-mode context: the data, no inner chain.
    size_t used = 0;
    std::shared_ptr<Payload> back = decodeOne(expected, &used, ctx);
    ASSERT_TRUE(back);
    EXPECT_EQ(expected.size(), used);
    EXPECT_EQ(Payload::DECODED, back->state());
    auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(back);
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(data, *crypto->getData());
    EXPECT_EQ(0u, crypto->getNumPayloads());
  }
}

TEST(PayloadCrypto, NullDataChainKeepsTheTail) {
  // Code 10 reserves its two bytes for chains too, and with flag 0x01 the plaintext is a chain.
  C::Ptr ctx = C::createNullCrypto();
  PayloadCrypto payload(C::CRYPT_W_NULL_DATA, ctx);
  // The temporary's storage is gone once this statement ends, so the encoding below relies on
  // PayloadNonce holding its own copy of the two bytes.
  ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonce>(2, Bytes{7, 8}.data())));
  EXPECT_EQ(0x01, payload.flags());
  EXPECT_EQ(6u + 10u, payload.length());  // n 6: 6 + 2 padding + 2 tail
  const Bytes wire = encoded(payload);
  ASSERT_EQ(16u, wire.size());
  // The last 2 of the 16 bytes are left out of the comparison: they are the reserved tail, whose
  // content encode does not set.
  EXPECT_EQ((Bytes{0x36, 0x01, 0x00, 0x10, 0x00, 0x0A, 0x32, 0, 0, 6, 7, 8, 2, 2}),
            Bytes(wire.begin(), wire.begin() + 14));
  std::shared_ptr<Payload> back = decodeOne(wire, nullptr, ctx);
  ASSERT_TRUE(back && back->isValid());
  ASSERT_EQ(1u, back->getNumPayloads());
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(back);
  EXPECT_EQ(Bytes({0x32, 0, 0, 6, 7, 8}), *crypto->getData());
}

// The 54 bytes are the 6-byte header and 48 of body: a 16-byte IV, one whole block of padding
// because the data is empty, and a 16-byte tag. Buffer and length match exactly, so a reservation
// that is one byte off shows up in encode or in free().
TEST(PayloadCrypto, AesEmptyDataReservesIvPaddingAndTag) {
  C::Ptr ctx = aesContext(true);
  Bytes none;
  PayloadCrypto payload(C::CRYPT_W_AES_CBC_HMAC_SHA256, ctx, dataOf(none));
  EXPECT_EQ(Payload::ENCODABLE, payload.state());
  EXPECT_EQ(54u, payload.length());
  OBufferOwner out(54);
  ASSERT_TRUE(payload.encode(out));
  EXPECT_EQ(0u, out.free());

  // Data that the context cannot encrypt stays CREATED.
  C::Ptr noCipher = C::create();
  noCipher->setDataMode(C::CRYPT_W_AES_CBC_HMAC_SHA256);
  EXPECT_EQ(Payload::CREATED, PayloadCrypto(C::CRYPT_W_AES_CBC_HMAC_SHA256, noCipher, dataOf(none)).state());
  // This context does have a key, but its data mode is the AES one. A payload whose code differs
  // from the mode of its context does not become encodable.
  EXPECT_EQ(Payload::CREATED, PayloadCrypto(C::CRYPT_W_NULL_DATA, ctx, dataOf(none)).state());
  EXPECT_EQ(Payload::CREATED, PayloadCrypto(C::CRYPT_W_NULL_DATA, nullptr, dataOf(none)).state());
  EXPECT_EQ(Payload::CREATED, PayloadCrypto(static_cast<C::code_t>(5), nullptr).state());
}

TEST(PayloadCrypto, OversizedDataIsRefused) {
  // The capture has to exist before the payload does, since the message is logged while the
  // constructor runs.
  test::ScopedCaptureLog cap;
  C::Ptr ctx = C::createNullCrypto();
  // 65511 is odd, so it takes 1 padding and 2 tail bytes and needs 65514. The accepted size
  // further down, 65509, needs 65512 by the same rule. The two sizes therefore close in on the
  // limit from both sides.
  Bytes big(65535 - 6 - 16 - 2, 0);  // R = n + 2 or 3 + 2 pushes it over
  PayloadCrypto payload(C::CRYPT_W_NULL_DATA, ctx, dataOf(big));
  EXPECT_EQ(Payload::CREATED, payload.state());
  EXPECT_TRUE(cap->waitFor("Data buffer size too large: 65511, max is 64KiB minus headers, padding and integrity"));
  Bytes fits(65535 - 6 - 16 - 4, 0);
  EXPECT_EQ(Payload::ENCODABLE, PayloadCrypto(C::CRYPT_W_NULL_DATA, ctx, dataOf(fits)).state());
}

TEST(PayloadCrypto, NullChainCode2) {
  PayloadCrypto payload(C::CRYPT_W_NULL, nullptr);
  // 20 bytes of chain: NONCE(6) and NONCE_ID(14).
  ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonce>(2, Bytes{1, 2}.data())));
  ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonceId>(5, 6, counting(0, 6).data())));
  // The chain's 20 bytes are even, so they take 2 bytes of padding: 22 for the body and 28 with
  // the header. Code 2 has no integrity tail, unlike code 10.
  EXPECT_EQ(28u, payload.length());
  EXPECT_EQ(22u, payload.lengthEncrypted(0));
  // Refused insertions have to leave the chain as it was. If the VERIFY payload or the null
  // pointer got in, the count of 2 and the 28 bytes checked next would be wrong.
  EXPECT_FALSE(payload.insertPayload(std::make_shared<PayloadVerify>(4)));
  EXPECT_FALSE(payload.insertPayload(nullptr));
  EXPECT_EQ(2u, payload.getNumPayloads());
  const Bytes wire = encoded(payload);
  ASSERT_EQ(28u, wire.size());
  EXPECT_EQ((Bytes{0x02, 0x02}), Bytes(wire.end() - 2, wire.end()));

  std::shared_ptr<Payload> back = decodeOne(wire, nullptr, C::create());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isValid());
  auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(back);
  ASSERT_EQ(20u, crypto->getData()->size());
  ASSERT_EQ(2u, crypto->getNumPayloads());
  uint32_t id = 0;
  size_t n = 0;
  const uint8_t* bytes = nullptr;
  int count = 0;
  ASSERT_TRUE(crypto->getPayload(Payload::NONCE_ID, 0, &count));
  ASSERT_TRUE(crypto->getPayload(Payload::NONCE_ID, 0, &count)->getNonceId(&id, &n, &bytes));
  EXPECT_EQ(5u, id);
  EXPECT_EQ(6u, n);
  // Starts as a different code, so the check passes only if getCode really writes its result.
  C::code_t code = C::SIGN_W_NULL;
  ASSERT_TRUE(crypto->getCode(&code));
  EXPECT_EQ(C::CRYPT_W_NULL, code);
}

// Code SIGN_W_NULL pads to blocks of 128 bytes. The nonce takes 4 + 6 = 10 bytes, leaving 118
// bytes of padding that each hold 118. They start at offset 16, after the 6-byte header and the 10
// bytes of chain.
TEST(PayloadCrypto, NullSignaturePadsToWholeBlocks) {
  PayloadCrypto payload(C::SIGN_W_NULL, nullptr);
  ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonce>(6, counting(1, 6).data())));
  EXPECT_EQ(6u + 128u, payload.length());
  const Bytes wire = encoded(payload);
  ASSERT_EQ(134u, wire.size());
  EXPECT_EQ(Bytes(118, 118), Bytes(wire.begin() + 16, wire.end()));
  std::shared_ptr<Payload> back = decodeOne(wire, nullptr, C::create());
  ASSERT_TRUE(back && back->isValid());
  EXPECT_EQ(1u, back->getNumPayloads());
  // 128 bytes of plaintext take a second block: padding 128 is still one byte.
  PayloadCrypto full(C::SIGN_W_NULL, nullptr);
  ASSERT_TRUE(full.insertPayload(std::make_shared<PayloadNonce>(124, counting(1, 124).data())));
  EXPECT_EQ(6u + 256u, full.length());
  const Bytes fullWire = encoded(full);
  // 4 + 124 fills a block exactly, and since there is always some padding, a further 128 bytes
  // follow. The count 128 is above the signed char range, so it has to be read as an unsigned
  // byte.
  EXPECT_EQ(128, fullWire.back());
  EXPECT_TRUE(decodeOne(fullWire, nullptr, C::create())->isValid());
}

// The chain is 4 + 113 = 117 bytes, which is exactly what PKCS#1 v1.5 padding leaves of a 128-byte
// RSA block. The length rule still counts a second block for it, giving 256, while 116 bytes take
// one. An argument of 0 measures the chain the payload holds; another value measures a plaintext
// of that size.
TEST(PayloadCrypto, SignedLengthsPerStartedChunk) {
  PayloadCrypto payload(C::SIGN_W_PRIVATE_PKCS1, nullptr);
  ASSERT_TRUE(payload.insertPayload(std::make_shared<PayloadNonce>(113, counting(0, 113).data())));
  EXPECT_EQ(256u, payload.lengthEncrypted(0));
  EXPECT_EQ(6u + 256u, payload.length());
  EXPECT_EQ(128u, payload.lengthEncrypted(116));
  // Without a context it cannot be encoded.
  OBufferOwner out(payload.length());
  EXPECT_FALSE(payload.encode(out));
  // A failed encode leaves the output position where it was, so a caller can go on with the same
  // buffer without rolling anything back.
  EXPECT_EQ(0u, out.used());
  // Code 4618 has a length rule but never encodes.
  PayloadCrypto blowfish(C::CRYPT_W_BF_HMAC_SHA1, nullptr);
  ASSERT_TRUE(blowfish.insertPayload(std::make_shared<PayloadNonce>(0, nullptr)));
  EXPECT_EQ(6u + C::requiredLength(C::CRYPT_W_BF_HMAC_SHA1, 4), blowfish.length());
  OBufferOwner room(blowfish.length());
  EXPECT_FALSE(blowfish.encode(room));
  EXPECT_EQ(0u, room.used());
}

TEST(PayloadCrypto, DamagedBodiesFailToDecrypt) {
  C::Ptr ctx = C::createNullCrypto();
  struct Case {
    const char* name;
    Bytes wire;
    Payload::state_t state;
  };
  // Each wire has a correct outer length, so the fault lies in the body. In the second case the
  // last byte asks for 5 bytes of padding from a body of 2. With code 10 the 2 tail bytes come off
  // first: one case has too few bytes for that, and the next has nothing left to hold a padding
  // count.
  const Case cases[] = {
      {"no code", {0x36, 0x00, 0x00, 0x05, 0x00}, Payload::DECODE_ERROR},
      {"padding above the body", {0x36, 0x00, 0x00, 0x08, 0x00, 0x02, 0x01, 0x05}, Payload::DECODE_ERROR},
      {"empty body", {0x36, 0x00, 0x00, 0x06, 0x00, 0x02}, Payload::DECODE_ERROR},
      {"body shorter than its tail", {0x36, 0x00, 0x00, 0x07, 0x00, 0x0A, 0x01}, Payload::DECODE_ERROR},
      {"only the tail", {0x36, 0x00, 0x00, 0x08, 0x00, 0x0A, 0x01, 0x01}, Payload::DECODE_ERROR},
      {"unknown code", {0x36, 0x00, 0x00, 0x08, 0x01, 0x03, 0x01, 0x01}, Payload::DECODE_ERROR},
      {"aes without cipher", test::concat({{0x36, 0x00, 0x00, 54, 0x23, 0x0A}, Bytes(48, 0)}), Payload::DECODE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t used = 0;
    std::shared_ptr<Payload> p = decodeOne(c.wire, &used, ctx);
    ASSERT_TRUE(p);
    // The cursor moves past the whole payload even when decryption fails, so whatever follows it
    // in a packet can still be read.
    EXPECT_EQ(c.wire.size(), used);
    EXPECT_EQ(c.state, p->state());
    EXPECT_FALSE(p->isValid());
  }
  // A padding count of zero keeps every byte: the last byte 0 belongs to the chain here.
  std::shared_ptr<Payload> zero = decodeOne({0x36, 0x00, 0x00, 0x09, 0x00, 0x02, 0x07, 0x08, 0x00}, nullptr, ctx);
  EXPECT_EQ(Payload::DECODED, zero->state());
  EXPECT_EQ((Bytes{0x07, 0x08, 0x00}), *std::dynamic_pointer_cast<PayloadCrypto>(zero)->getData());
}

// levels CRYPTO(2) payloads, each around the next, the innermost around an empty NONCE.
Bytes nested(size_t levels) {
  // Starts from a NONCE of 4 bytes, header only. Each level adds 6 header and 2 padding bytes,
  // because the body stays even. One level gives 36 01 00 0C 00 02, then 32 00 00 04, then 02 02:
  // 12 bytes in all.
  Bytes body = {0x32, 0x00, 0x00, 0x04};
  for (size_t i = 0; i < levels; ++i) {
    const size_t required = C::requiredLength(C::CRYPT_W_NULL, body.size());
    const uint8_t pad = static_cast<uint8_t>(required - body.size());
    const size_t length = 6 + required;
    Bytes outer = {0x36, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x00, 0x02};
    outer.insert(outer.end(), body.begin(), body.end());
    // This is the overload taking a count and a value: pad bytes, each holding pad, which is the
    // form the decoder strips.
    outer.insert(outer.end(), pad, pad);
    body.swap(outer);
  }
  return body;
}

TEST(PayloadCrypto, NestingIsBounded) {
  test::ScopedCaptureLog cap;
  C::Ptr ctx = C::create();
  std::shared_ptr<Payload> four = decodeOne(nested(4), nullptr, ctx);
  EXPECT_TRUE(four->isValid());
  std::shared_ptr<Payload> inner = four;
  // Three steps inward from the outermost payload reach the fourth CRYPTO, which is the last level
  // that may be opened.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1u, inner->getNumPayloads());
    inner = std::dynamic_pointer_cast<PayloadCrypto>(inner)->payloads()[0];
  }
  EXPECT_EQ(Payload::DECODED, inner->state());
  // The fault sits in the fifth level, yet the outermost payload is the one asked: an invalid
  // inner payload makes each payload around it invalid too.
  EXPECT_FALSE(decodeOne(nested(5), nullptr, ctx)->isValid());
  EXPECT_TRUE(cap->waitFor("CRYPTO payload nested deeper than 4 levels"));

  // As deep as a datagram allows: refused, not a stack overflow.
  Bytes deep = nested(8000);
  // 4 + 8 * 8000 is 64004 bytes. With the 16 header bytes the datagram has 64020, which still fits
  // the 16-bit length written into bytes 14 and 15 as FA 14.
  ASSERT_LT(deep.size(), 65000u);
  Bytes datagram = {0, 0, 0, 1, 0, 0, 0, 2, 0x16, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  datagram.insert(datagram.end(), deep.begin(), deep.end());
  datagram[14] = static_cast<uint8_t>(datagram.size() >> 8);
  datagram[15] = static_cast<uint8_t>(datagram.size());
  Packet packet(gsl::span<uint8_t>(datagram.data(), datagram.size()), Endpoint());
  // Reading succeeds although the nesting is refused. The refusal shows in isValid, so a caller
  // has to ask both.
  ASSERT_TRUE(packet.readPayloads(C::createNullCrypto()));
  EXPECT_FALSE(packet.isValid());
  std::ostringstream os;
  // Printing walks the payloads as well, so it must also get through this packet without running
  // out of stack. Getting past this line is the check.
  os << packet;
}

// Without a context the body is kept as received, which lets the payload be encoded again byte for
// byte. The state goes from DECODE_ENCRYPTED to ENCODABLE through that encoding, so the checks on
// state and validity have to come before it.
TEST(PayloadCrypto, WithoutContextPassesTheBodyOn) {
  C::Ptr ctx = aesContext(true);
  Bytes data = counting(1, 30);
  PayloadCrypto payload(C::CRYPT_W_AES_CBC_HMAC_SHA256, ctx, dataOf(data));
  OBufferOwner out(payload.length());
  ASSERT_TRUE(payload.encode(out));
  const Bytes wire = out.toVector();
  std::shared_ptr<Payload> kept = decodeOne(wire);
  ASSERT_TRUE(kept);
  EXPECT_EQ(Payload::DECODE_ENCRYPTED, kept->state());
  EXPECT_FALSE(kept->isValid());
  EXPECT_FALSE(std::dynamic_pointer_cast<PayloadCrypto>(kept)->getData());
  EXPECT_EQ(wire, encoded(*kept));
  EXPECT_EQ(Payload::ENCODABLE, kept->state());
  const std::string text = printed(*kept);
  EXPECT_NE(std::string::npos, text.find("Method       : CRYPT_W_AES_CBC_HMAC_SHA256 (context:"));
  // The shown size leaves out the 16 integrity bytes.
  EXPECT_NE(std::string::npos, text.find("Data(emb): --> [tmp:48/0]  (48 bytes) <--\n")) << text;

  // A forwarder context keeps nothing and counts as valid.
  C::Ptr forwarder = C::create();
  forwarder->forwarder = true;
  std::shared_ptr<Payload> forwarded = decodeOne(wire, nullptr, forwarder);
  EXPECT_EQ(Payload::DECODE_ENCRYPTED, forwarded->state());
  EXPECT_TRUE(forwarded->isValid());
}

TEST(PayloadCrypto, PlaintextIsDumpedOnlyAtUser3AndUser4) {
  C::Ptr ctx = C::createNullCrypto();
  Bytes data(200, 0x5C);
  PayloadCrypto payload(C::CRYPT_W_NULL_DATA, ctx, dataOf(data));
  std::ostringstream full, first;
  full << BufPH(data.data(), 200, 0);
  first << BufPH(data.data(), 128, 0);
  struct Case {
    const char* enable;
    std::string tail;
  };
  // User3 shows the first 128 of the 200 bytes, and crypto.all shows all of them. Enabling every
  // level of the default category must not reveal any plaintext, because the dump belongs to the
  // crypto category.
  const Case cases[] = {
      {nullptr, " (200 bytes) <--\n"},
      {"crypto.all", " (200 bytes)\n" + full.str() + "Data(emb) <--\n"},
      {"crypto.user3", " (200 bytes)\n" + first.str() + "Data(emb) <--\n"},
      {"default.all", " (200 bytes) <--\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enable ? c.enable : "none");
    test::ScopedCaptureLog cap;
    if (c.enable != nullptr) Log::enableString(c.enable, __FILE__, __LINE__);
    const std::string text = printed(payload);
    ASSERT_GE(text.size(), c.tail.size());
    EXPECT_EQ(c.tail, text.substr(text.size() - c.tail.size()));
    // The printed length 210 is 6 + 200 + 2 padding + 2 tail bytes.
    EXPECT_EQ(0u, text.find("---- Payload : CRYPTO l=210 f=- s=ENCODABLE\nMethod       : CRYPT_W_NULL_DATA (context:"));
  }
  EXPECT_NE(std::string::npos, printed(PayloadCrypto(C::CRYPT_W_NULL, nullptr)).find("Method       : CRYPT_W_NULL (context:0)\n none <--\n"));
}

// Two 1024-bit key pairs: A sends, B receives.
class PayloadCryptoRsa : public ::testing::Test {
 protected:
  // The keys and certificates are made once and shared by the tests of this fixture. The raw
  // pointers each own one reference from here until TearDownTestSuite gives it back.
  static void SetUpTestSuite() {
    keyA_ = test::makeRsaKey(1024).release();
    keyB_ = test::makeRsaKey(1024).release();
    keyC_ = test::makeRsaKey(1024).release();
    x509A_ = test::makeCertificate({"alice", "", {}}, keyA_, nullptr, nullptr).release();
    x509B_ = test::makeCertificate({"bob", "", {}}, keyB_, nullptr, nullptr).release();
    x509C_ = test::makeCertificate({"carol", "", {}}, keyC_, nullptr, nullptr).release();
  }
  static void TearDownTestSuite() {
    for (X509* x : {x509A_, x509B_, x509C_}) X509_free(x);
    for (EVP_PKEY* k : {keyA_, keyB_, keyC_}) EVP_PKEY_free(k);
  }
  static Certificate::Ptr certOf(X509* x509, EVP_PKEY* key) {
    // The smart pointers release what they hold, so each one needs a reference of its own. Without
    // the two up_ref calls, the first context to go away would free objects that the fixture still
    // uses. A null key gives a certificate as one knows it of a peer, without the private half.
    X509_up_ref(x509);
    if (key != nullptr) EVP_PKEY_up_ref(key);
    return std::make_shared<Certificate>(X509Ptr(x509), EVPPkeyPtr(key), Certificate::TYPE_X509);
  }
  // Goes through DER, so the result carries no private key, just as a certificate taken from a
  // packet.
  static Certificate::Ptr derCert(X509* x509) {
    const Bytes der = test::certToDer(x509);
    return Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  }

  // CERT(A), CRYPTO(22){NONCE 64}, CRYPTO(21){NONCE 40, NONCE 32}, as A builds it for B.
  Bytes build() {
    C::Ptr a = C::create();
    // The two codes use different halves of this context: CRYPT_W_PUBLIC seals with the remote
    // certificate's public key, and SIGN_W_PRIVATE signs with the local private key.
    a->localCertificate = certOf(x509A_, keyA_);
    a->remoteCertificate = certOf(x509B_, nullptr);
    Packet packet(2, Header::CP_REQ_SP, 77u);
    // The certificate goes in ahead of the signed part, because a receiver that does not know A
    // yet takes the key for opening that part from the payloads already read.
    EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadCert>(derCert(x509A_))));
    auto sealed = std::make_shared<PayloadCrypto>(C::CRYPT_W_PUBLIC_PKCS1, a);
    EXPECT_TRUE(sealed->insertPayload(std::make_shared<PayloadNonce>(64, counting(0x10, 64).data())));
    EXPECT_TRUE(packet.insertPayload(sealed));
    auto signedPart = std::make_shared<PayloadCrypto>(C::SIGN_W_PRIVATE_PKCS1, a);
    EXPECT_TRUE(signedPart->insertPayload(std::make_shared<PayloadNonce>(40, counting(0x50, 40).data())));
    EXPECT_TRUE(signedPart->insertPayload(std::make_shared<PayloadNonce>(32, counting(0x80, 32).data())));
    EXPECT_TRUE(packet.insertPayload(signedPart));
    EXPECT_TRUE(packet.encode());
    return packet.getOBuffer()->toVector();
  }

  static EVP_PKEY* keyA_;
  static EVP_PKEY* keyB_;
  static EVP_PKEY* keyC_;
  static X509* x509A_;
  static X509* x509B_;
  static X509* x509C_;
};

EVP_PKEY* PayloadCryptoRsa::keyA_ = nullptr;
EVP_PKEY* PayloadCryptoRsa::keyB_ = nullptr;
EVP_PKEY* PayloadCryptoRsa::keyC_ = nullptr;
X509* PayloadCryptoRsa::x509A_ = nullptr;
X509* PayloadCryptoRsa::x509B_ = nullptr;
X509* PayloadCryptoRsa::x509C_ = nullptr;

TEST_F(PayloadCryptoRsa, MadeOnAReadOnB) {
  Bytes wire = build();
  // The chains hold 4 + 64 = 68 and 44 + 36 = 80 bytes, so each fits one 128-byte RSA block behind
  // its 6-byte header. The CERT payload adds 5 bytes to its DER.
  ASSERT_EQ(24u + (5 + test::certToDer(x509A_).size()) + (6 + 128) + (6 + 128), wire.size());

  C::Ptr b = C::create();
  b->localCertificate = certOf(x509B_, keyB_);
  Packet received(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
  ASSERT_TRUE(received.readPayloads(b));
  EXPECT_TRUE(received.isValid());
  // The signed part opened with the certificate of the same chain, which stays unconfirmed.
  ASSERT_TRUE(b->unconfirmedCertificate);
  EXPECT_FALSE(b->remoteCertificate);
  std::shared_ptr<Payload> container;
  // The index counts NONCE payloads across the whole packet, going into the CRYPTO payloads: 0 is
  // in the sealed part, 1 and 2 are in the signed one. The container is set to the CRYPTO payload
  // in which the match was found.
  const std::shared_ptr<Payload> first = received.getPayload(Payload::NONCE, container, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(received.payloads()[1], container);
  size_t n = 0;
  const uint8_t* bytes = nullptr;
  ASSERT_TRUE(first->getNonce(&n, &bytes));
  EXPECT_EQ(counting(0x10, 64), Bytes(bytes, bytes + n));
  const std::shared_ptr<Payload> third = received.getPayload(Payload::NONCE, container, 2);
  ASSERT_TRUE(third && third->getNonce(&n, &bytes));
  EXPECT_EQ(received.payloads()[2], container);
  EXPECT_EQ(counting(0x80, 32), Bytes(bytes, bytes + n));

  // Without a context the bodies stay closed, and the packet is not valid.
  Packet closed(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
  ASSERT_TRUE(closed.readPayloads());
  EXPECT_FALSE(closed.isValid());
  EXPECT_EQ(Payload::DECODE_ENCRYPTED, closed.payloads()[1]->state());
}

TEST_F(PayloadCryptoRsa, AWrongKeyMakesThePacketInvalid) {
  Bytes wire = build();
  C::Ptr c = C::create();
  c->localCertificate = certOf(x509C_, keyC_);
  Packet received(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
  // True here means that the payloads could be split, not that they opened. One unopened body is
  // enough for isValid to fail, while the remaining payloads keep their own states.
  ASSERT_TRUE(received.readPayloads(c));
  EXPECT_FALSE(received.isValid());
  EXPECT_EQ(Payload::DECODE_ERROR, received.payloads()[1]->state());
  EXPECT_EQ(Payload::DECODED, received.payloads()[2]->state());  // A's signature reads anywhere

  // A signature checked against another certificate fails.
  C::Ptr b = C::create();
  b->localCertificate = certOf(x509B_, keyB_);
  // A remote certificate set beforehand takes precedence over the one the packet carries.
  // Otherwise A's own CERT would open the signed part and the mismatch with C would go unnoticed.
  b->remoteCertificate = certOf(x509C_, nullptr);
  Packet wrongSigner(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
  ASSERT_TRUE(wrongSigner.readPayloads(b));
  EXPECT_FALSE(wrongSigner.isValid());
  EXPECT_EQ(Payload::DECODE_ERROR, wrongSigner.payloads()[2]->state());
}

TEST_F(PayloadCryptoRsa, OaepChainBetweenThePairs) {
  C::Ptr a = C::create();
  a->localCertificate = certOf(x509A_, keyA_);
  a->remoteCertificate = certOf(x509B_, nullptr);
  PayloadCrypto sealed(C::CRYPT_W_PUBLIC_OAEP, a);
  // 90 bytes of chain: more than one 86-byte chunk.
  ASSERT_TRUE(sealed.insertPayload(std::make_shared<PayloadRandom>(32, counting(0x30, 32).data())));
  ASSERT_TRUE(sealed.insertPayload(std::make_shared<PayloadNonce>(50, counting(0x60, 50).data())));
  EXPECT_EQ(6u + 256u, sealed.length());
  const Bytes wire = encoded(sealed);
  ASSERT_EQ(262u, wire.size());

  C::Ptr b = C::create();
  b->localCertificate = certOf(x509B_, keyB_);
  std::shared_ptr<Payload> back = decodeOne(wire, nullptr, b);
  ASSERT_TRUE(back && back->isValid());
  Payloads outer;
  outer.push_back(back);
  // The outer chain holds nothing but the CRYPTO payload, so finding RANDOM shows that the typed
  // lookup goes into decrypted payloads as well.
  auto random = outer.getPayloadTyped<PayloadRandom>(Payload::RANDOM);
  ASSERT_TRUE(random);
  EXPECT_EQ(counting(0x30, 32), Bytes(random->bytes().begin(), random->bytes().end()));
  // A cannot open what it sealed for B.
  EXPECT_FALSE(decodeOne(wire, nullptr, a)->isValid());
}

// Decrypts the body with an independent implementation, so an error that encoder and decoder share
// cannot hide. The result has to be the bare inner chain: the NONCE header with length 68 and then
// its 64 bytes.
TEST_F(PayloadCryptoRsa, OpensslOpensTheSealedBody) {
  if (!test::haveOpensslTool()) GTEST_SKIP() << "openssl command-line tool not available";
  Bytes wire = build();
  const size_t certLength = 5 + test::certToDer(x509A_).size();
  const size_t at = 24 + certLength + 6;  // the 128 bytes of the CRYPTO(22) body
  test::TempDir dir;
  const std::string keyPath = test::writeFile((dir / "b.key").string(), test::keyToPem(keyB_));
  int status = -1;
  const std::string plain = test::runCommand(
      "printf %s " + test::toHex(wire.data() + at, 128) +
          " | xxd -r -p | openssl pkeyutl -decrypt -inkey " + keyPath +
          " -pkeyopt rsa_padding_mode:pkcs1 | xxd -p -c 1000 | tr -d '\\n'",
      status);
  ASSERT_EQ(0, status);
  const Bytes expected = test::concat({{0x32, 0x00, 0x00, 68}, counting(0x10, 64)});
  EXPECT_EQ(test::toHex(expected.data(), expected.size()), plain);
}

// Sender and receiver derive from the same secret in opposite roles. What the true side protects
// is accepted by the false side and refused by another context in the true role.
TEST(PayloadCryptoData, AesPacketFromRoleTrueOpensOnRoleFalse) {
  C::Ptr sender = aesContext(true);
  C::Ptr receiver = aesContext(false);
  Bytes data = counting(0x21, 100);
  TSI tsi;
  tsi.cp = 11;
  tsi.sp = 22;
  Packet packet(2, Header::DATA, tsi, 5, 9);
  ASSERT_TRUE(packet.insertPayload(std::make_shared<PayloadCrypto>(C::CRYPT_W_AES_CBC_HMAC_SHA256, sender, dataOf(data))));
  ASSERT_TRUE(packet.encode());
  OBufferOwner* out = packet.getOBuffer();
  // A full buffer means that the reserved integrity bytes are the last 16 of the packet, where
  // insertSharedIntegrity puts them. It runs after encode, since it covers the finished bytes.
  ASSERT_EQ(out->size(), out->used());
  ASSERT_EQ(16, sender->insertSharedIntegrity(C::CRYPT_W_AES_CBC_HMAC_SHA256, out->start(), out->size()));
  const Bytes wire(out->start(), out->end());
  // 100 bytes of data give 16 * (6 + 3) = 144 bytes of body: 16 of IV, 112 of padded data and 16
  // of integrity. With the 18-byte packet header and the 6-byte payload header, the wire has 168
  // bytes.
  EXPECT_EQ(18u + 6u + 16u * (100 / 16 + 3), wire.size());

  Packet received(gsl::span<uint8_t>(const_cast<uint8_t*>(wire.data()), wire.size()), Endpoint());
  ASSERT_TRUE(received.verifySharedIntegrity(receiver));
  ASSERT_TRUE(received.readPayloads(receiver));
  ASSERT_TRUE(received.isValid());
  auto crypto = received.payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  ASSERT_TRUE(crypto && crypto->getData());
  EXPECT_EQ(data, *crypto->getData());
  // The same role on both ends refuses it.
  EXPECT_FALSE(received.verifySharedIntegrity(aesContext(true)));

  // Changes one bit in each byte in turn, from the packet header to the tag itself. An offset that
  // gets through is one the integrity check does not cover, and the trace names it.
  for (size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes flipped = wire;
    flipped[i] ^= 0x01;
    Packet bad(gsl::span<uint8_t>(flipped.data(), flipped.size()), Endpoint());
    EXPECT_FALSE(bad.verifySharedIntegrity(receiver));
  }
}

}  // namespace
}  // namespace trelk

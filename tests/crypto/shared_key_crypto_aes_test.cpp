#include "crypto/shared_key_crypto_aes.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "crypto/openssl_util.h"
#include "support/capture_log.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

#include "vectors/shared_key_vectors.inc"

using test::fromHex;
using test::toHex;
typedef std::vector<uint8_t> Bytes;

Bytes material() { return fromHex(kMaterial); }

std::shared_ptr<SharedKeyCryptoAES> cipher(bool client, const Bytes& m = material()) {
  auto c = SharedKeyCryptoAES::create(m, client);
  EXPECT_TRUE(c);
  return c;
}

// A packet as the framing builds it: the protected body, then room for the tag.
Bytes protect(SharedKeyCryptoAES& sender, const Bytes& plain) {
  auto body = sender.encrypt(plain.data(), plain.size());
  EXPECT_TRUE(body);
  // Header bytes stand-in (covered by the tag), the body, room for the tag; sized once (GCC's
  // optimiser warns falsely about growing a four-byte vector by insert).
  Bytes packet(4 + body->size() + SharedKeyCryptoAES::TAG_SIZE);
  const uint8_t header[] = {0x02, 0x00, 0x00, 0x10};
  std::copy(header, header + 4, packet.begin());
  std::copy(body->begin(), body->end(), packet.begin() + 4);
  EXPECT_TRUE(sender.insertSharedIntegrity(packet.data(), packet.size()));
  return packet;
}

// Checks the tag first, then decrypts; empty when either fails.
std::shared_ptr<Bytes> check(SharedKeyCryptoAES& receiver, const Bytes& packet) {
  if (!receiver.verifySharedIntegrity(packet.data(), packet.size())) {
    return nullptr;
  }
  return receiver.decrypt(packet.data() + 4, packet.size() - 4 - SharedKeyCryptoAES::TAG_SIZE);
}

TEST(SharedKeyCryptoAES, DecryptsOpensslCiphertextsWithTheReceiveKeyOfItsRole) {
  auto client = cipher(true);
  auto peer = cipher(false);
  for (const AesVector& v : kAesVectors) {
    SCOPED_TRACE(std::string(v.plain).size() / 2);
    const Bytes plain = fromHex(v.plain);
    const Bytes by0 = fromHex(v.underBytes0), by16 = fromHex(v.underBytes16);
    // Role true receives with bytes 16..31, role false with bytes 0..15.
    auto a = client->decrypt(by16.data(), by16.size());
    auto b = peer->decrypt(by0.data(), by0.size());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(plain, *a);
    EXPECT_EQ(plain, *b);
    // The other key never gives the plaintext back (a wrong key mostly fails the padding).
    auto wrong = client->decrypt(by0.data(), by0.size());
    EXPECT_TRUE(!wrong || *wrong != plain);
  }
}

TEST(SharedKeyCryptoAES, EncryptionMatchesTheOpensslCommandLine) {
  if (!test::haveOpensslTool()) {
    GTEST_SKIP() << "openssl command-line tool not available";
  }
  const std::string sendKeyOf[] = {toHex(material().data(), 16), toHex(material().data() + 16, 16)};
  for (bool role : {true, false}) {
    SCOPED_TRACE(role);
    auto c = cipher(role);
    const Bytes plain = fromHex(kAesVectors[3].plain);
    auto out = c->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(out);
    const std::string iv = toHex(out->data(), 16);
    const std::string body = toHex(out->data() + 16, out->size() - 16);
    int status = -1;
    const std::string decrypted = test::runCommand(
        "printf %s " + body + " | xxd -r -p | openssl enc -d -aes-128-cbc -nosalt -K " +
            sendKeyOf[role ? 0 : 1] + " -iv " + iv + " | xxd -p -c 100000 | tr -d '\\n'",
        status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(kAesVectors[3].plain, decrypted);
  }
}

TEST(SharedKeyCryptoAES, TagsMatchOpensslHmacForEachRole) {
  const Bytes body = fromHex(kPacket);
  struct Case {
    bool role;
    const char* sent;      // the tag insertSharedIntegrity writes
    const char* accepted;  // the tag verifySharedIntegrity takes
  };
  const Case cases[] = {{true, kTagUnder32, kTagUnder64}, {false, kTagUnder64, kTagUnder32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    auto k = cipher(c.role);
    Bytes packet = body;
    packet.resize(body.size() + 16, 0xEE);
    ASSERT_TRUE(k->insertSharedIntegrity(packet.data(), packet.size()));
    EXPECT_EQ(body, Bytes(packet.begin(), packet.begin() + body.size()));
    EXPECT_EQ(c.sent, toHex(packet.data() + body.size(), 16));
    EXPECT_FALSE(k->verifySharedIntegrity(packet.data(), packet.size())) << "own send tag";

    Bytes received = body;
    const Bytes tag = fromHex(c.accepted);
    received.insert(received.end(), tag.begin(), tag.end());
    EXPECT_TRUE(k->verifySharedIntegrity(received.data(), received.size()));
  }
}

TEST(SharedKeyCryptoAES, OppositeRolesInteroperateAndEqualRolesDoNot) {
  const Bytes plain = fromHex(kAesVectors[4].plain);
  struct Case {
    bool sender;
    bool receiver;
    bool works;
  };
  const Case cases[] = {
      {true, false, true}, {false, true, true}, {true, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sender) + " -> " + std::to_string(c.receiver));
    auto sender = cipher(c.sender);
    auto receiver = cipher(c.receiver);
    const Bytes packet = protect(*sender, plain);
    EXPECT_EQ(c.works, receiver->verifySharedIntegrity(packet.data(), packet.size()));
    auto out = receiver->decrypt(packet.data() + 4, packet.size() - 20);
    if (c.works) {
      ASSERT_TRUE(out);
      EXPECT_EQ(plain, *out);
    } else {
      EXPECT_TRUE(!out || *out != plain);
    }
  }
}

TEST(SharedKeyCryptoAES, OutputLengthAndFreshIvs) {
  auto c = cipher(true);
  const std::pair<size_t, size_t> sizes[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48},
                                             {100, 128}, {1400, 1424}};
  for (const auto& s : sizes) {
    const Bytes plain(s.first, 0x5A);
    auto out = c->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(out);
    EXPECT_EQ(s.second, out->size()) << s.first;
  }
  const Bytes plain(40, 0x11);
  auto first = c->encrypt(plain.data(), plain.size());
  auto second = c->encrypt(plain.data(), plain.size());
  ASSERT_TRUE(first && second);
  EXPECT_NE(Bytes(first->begin(), first->begin() + 16), Bytes(second->begin(), second->begin() + 16));
  EXPECT_NE(Bytes(first->begin() + 16, first->end()), Bytes(second->begin() + 16, second->end()));
  // Encrypting nothing from a null pointer is a valid empty packet.
  auto empty = c->encrypt(nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(32u, empty->size());
}

TEST(SharedKeyCryptoAES, AnyFlippedBitFailsTheTag) {
  auto sender = cipher(true);
  auto receiver = cipher(false);
  const Bytes packet = protect(*sender, Bytes{1, 2, 3});
  ASSERT_TRUE(receiver->verifySharedIntegrity(packet.data(), packet.size()));
  for (size_t bit = 0; bit < packet.size() * 8; ++bit) {
    Bytes bad = packet;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(receiver->verifySharedIntegrity(bad.data(), bad.size())) << "bit " << bit;
  }
  Bytes shorter(packet.begin(), packet.end() - 1);
  EXPECT_FALSE(receiver->verifySharedIntegrity(shorter.data(), shorter.size()));
}

TEST(SharedKeyCryptoAES, ShortInputs) {
  test::ScopedCaptureLog cap;
  auto c = cipher(false);
  const Bytes by0 = fromHex(kAesVectors[0].underBytes0);

  EXPECT_FALSE(c->decrypt(by0.data(), 15));
  TLOG_ERROR << "--mark--";
  ASSERT_TRUE(cap->waitFor("--mark--"));
  EXPECT_TRUE(cap->absent("EVP_Decrypt")) << "below an IV nothing is logged";

  EXPECT_FALSE(c->decrypt(by0.data(), 16));
  EXPECT_TRUE(cap->waitFor("EVP_DecryptFinal_ex"));

  for (size_t len : {size_t(0), size_t(1), size_t(15)}) {
    Bytes buf(len, 0x33);
    EXPECT_FALSE(c->insertSharedIntegrity(buf.data(), buf.size()));
    EXPECT_FALSE(c->verifySharedIntegrity(buf.data(), buf.size()));
    EXPECT_EQ(Bytes(len, 0x33), buf);
  }
  // Lengths beyond the library's int are refused before anything is read.
  EXPECT_FALSE(c->encrypt(by0.data(), size_t(INT_MAX)));
  EXPECT_FALSE(c->decrypt(by0.data(), size_t(INT_MAX) + 1));

  // Exactly a tag: the MAC covers no bytes, and the two roles still agree on it.
  Bytes tagOnly(16, 0);
  ASSERT_TRUE(cipher(true)->insertSharedIntegrity(tagOnly.data(), tagOnly.size()));
  EXPECT_TRUE(c->verifySharedIntegrity(tagOnly.data(), tagOnly.size()));
}

TEST(SharedKeyCryptoAES, WrongPaddingIsRefused) {
  test::ScopedCaptureLog cap;
  auto sender = cipher(true);
  auto receiver = cipher(false);
  auto body = sender->encrypt(nullptr, 0);
  ASSERT_TRUE(body);
  // One block of padding 0x10; flipping the IV's last byte by 0x10 turns it into 0x00.
  (*body)[15] ^= 0x10;
  EXPECT_FALSE(receiver->decrypt(body->data(), body->size()));
  EXPECT_TRUE(cap->waitFor("EVP_DecryptFinal_ex"));
}

TEST(SharedKeyCryptoAES, KeyMaterialLength) {
  Bytes m = material();
  EXPECT_FALSE(SharedKeyCryptoAES::create(Bytes(m.begin(), m.end() - 1), true));
  EXPECT_FALSE(SharedKeyCryptoAES::create(Bytes(), true));
  Bytes longer = m;
  longer.insert(longer.end(), {9, 9, 9, 9});
  auto withTail = cipher(true, longer);
  auto exact = cipher(false, m);
  const Bytes plain = {4, 5, 6};
  auto out = check(*exact, protect(*withTail, plain));
  ASSERT_TRUE(out) << "bytes beyond 96 are ignored";
  EXPECT_EQ(plain, *out);
  EXPECT_EQ(16u, exact->integritySize());
}

// The library's own AES-128-CBC, one fresh context per call. With padding, encrypt gives IV and
// ciphertext and decrypt takes them; without, the input must be whole blocks.
std::optional<Bytes> libraryCbc(bool encrypt, bool padding, const uint8_t* key, const Bytes& iv,
                                const Bytes& in) {
  EVPCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n = 0, f = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv.data(), encrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &f) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n + f));
  return out;
}

Bytes pattern(size_t len, uint8_t seed) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

// One cipher carries its contexts from packet to packet: every packet, whatever the sizes before
// it, is the plain CBC encryption of its plaintext under its own IV, and decrypts so.
TEST(SharedKeyCryptoAES, ReusedContextsGivePlainCbcAcrossPacketSizes) {
  const Bytes m = material();
  auto sender = cipher(true);
  auto receiver = cipher(false);
  const size_t sizes[] = {1400, 0, 1, 15, 16, 17, 31, 32, 33, 100, 1400, 1399, 47, 48, 0, 5};
  std::vector<Bytes> plains, bodies;
  for (size_t len : sizes) {
    SCOPED_TRACE(len);
    const Bytes plain = pattern(len, static_cast<uint8_t>(len));
    auto body = sender->encrypt(plain.data(), plain.size());
    ASSERT_TRUE(body);
    const Bytes iv(body->begin(), body->begin() + 16);
    const auto expected = libraryCbc(true, true, m.data(), iv, plain);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*expected, Bytes(body->begin() + 16, body->end()));
    auto back = receiver->decrypt(body->data(), body->size());
    ASSERT_TRUE(back);
    EXPECT_EQ(plain, *back);
    plains.push_back(plain);
    bodies.push_back(*body);
  }
  // Packets lost, repeated or out of order: each still decrypts on its own IV.
  for (size_t i : {5, 5, 2, 14, 0, 9, 1}) {
    auto back = receiver->decrypt(bodies[i].data(), bodies[i].size());
    ASSERT_TRUE(back) << i;
    EXPECT_EQ(plains[i], *back) << i;
  }
}

// The padding check agrees with the library's on every last block, and a refused packet leaves
// the receiver as it was for the next one.
TEST(SharedKeyCryptoAES, PaddingCheckMatchesTheLibraryAndRefusalsLeaveNoTrace) {
  test::ScopedCaptureLog cap;
  const Bytes m = material();
  auto receiver = cipher(false);
  const Bytes iv = pattern(16, 0x42);
  const Bytes good = {0x10, 0x20, 0x30};
  auto goodCipher = libraryCbc(true, true, m.data(), iv, good);
  ASSERT_TRUE(goodCipher);
  Bytes goodBody = iv;
  goodBody.insert(goodBody.end(), goodCipher->begin(), goodCipher->end());

  // Tails of the last plaintext block, the rest of the block a pattern.
  const std::vector<Bytes> tails = {
      {0x01}, {0x02, 0x02}, {0x01, 0x02}, {0x00}, {0x11}, {0xFF}, {0x03, 0x03, 0x03},
      {0x02, 0x03, 0x03}, Bytes(16, 0x10), Bytes(16, 0x0F), [] { Bytes b(16, 0x10); b[0] = 0x11; return b; }(),
      [] { Bytes b(16, 0x10); b[3] = 0x0F; return b; }()};
  for (size_t blocks : {size_t(1), size_t(3)}) {
    for (const Bytes& tail : tails) {
      SCOPED_TRACE(toHex(tail.data(), tail.size()) + " in " + std::to_string(blocks));
      Bytes plain = pattern(16 * blocks, 0x77);
      std::copy(tail.begin(), tail.end(), plain.end() - static_cast<long>(tail.size()));
      auto raw = libraryCbc(true, false, m.data(), iv, plain);
      ASSERT_TRUE(raw);
      Bytes body = iv;
      body.insert(body.end(), raw->begin(), raw->end());
      const auto expected = libraryCbc(false, true, m.data(), iv, *raw);
      auto out = receiver->decrypt(body.data(), body.size());
      ASSERT_EQ(expected.has_value(), static_cast<bool>(out));
      if (out) {
        EXPECT_EQ(*expected, *out);
      }
      auto next = receiver->decrypt(goodBody.data(), goodBody.size());
      ASSERT_TRUE(next);
      EXPECT_EQ(good, *next);
    }
  }
  // Not whole blocks: refused at the final step, and the next packet is unaffected.
  for (size_t cut : {size_t(1), size_t(15)}) {
    Bytes body = goodBody;
    body.resize(body.size() - cut);
    EXPECT_FALSE(receiver->decrypt(body.data(), body.size()));
    auto next = receiver->decrypt(goodBody.data(), goodBody.size());
    ASSERT_TRUE(next);
    EXPECT_EQ(good, *next);
  }
  EXPECT_TRUE(cap->waitFor("EVP_DecryptFinal_ex"));
}

}  // namespace
}  // namespace trelk

#include "comm/handshake/crypto_helper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

typedef CryptoContext C;
typedef std::vector<uint8_t> Bytes;

C::Ptr keyedContext(C::code_t code, bool client) {
  C::Ptr ctx = C::create();
  ctx->setDataMode(code);
  Bytes material(ctx->requiredKeyLength());
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(0x40 + i);
  ctx->secretKey.reset(material.data(), material.size());
  EXPECT_TRUE(ctx->initSharedKey(client));
  return ctx;
}

TSI testTsi() {
  TSI tsi;
  tsi.cp = 0x1111;
  tsi.sp = 0x2222;
  return tsi;
}

Bytes wireOf(const std::shared_ptr<Packet>& packet) {
  OBufferOwner* out = packet->getOBuffer();
  return Bytes(out->start(), out->end());
}

std::shared_ptr<Packet> received(Bytes bytes) {
  return std::make_shared<Packet>(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
}

std::string dataOf(const std::shared_ptr<Packet>& packet) {
  auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  if (!crypto || !crypto->getData()) return "<none>";
  return std::string(crypto->getData()->begin(), crypto->getData()->end());
}

// A protected packet built by hand, for header flags the helper never sets.
Bytes protectedPacket(const C::Ptr& ctx, const Bytes& data, bool exception, C::code_t code) {
  Packet packet(2, Header::DATA, testTsi(), 4, 7);
  if (exception) packet.setException();
  EXPECT_TRUE(packet.insertPayload(
      std::make_shared<PayloadCrypto>(code, ctx, std::make_shared<Buffer>(const_cast<uint8_t*>(data.data()), data.size()))));
  EXPECT_TRUE(packet.encode());
  OBufferOwner* out = packet.getOBuffer();
  EXPECT_GT(ctx->insertSharedIntegrity(ctx->dataCode, out->start(), out->size()), 0);
  return Bytes(out->start(), out->end());
}

class CryptoHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::enableEnum(Log::CRYPTO, LogMask::USER3 | LogMask::USER4 | LogMask::TRACE | LogMask::WARN,
                   __FILE__, __LINE__);
  }
  test::ScopedCaptureLog log;
};

TEST_F(CryptoHelperTest, PingEachWayAndEveryFlippedByteRefused) {
  C::Ptr client = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, true);
  C::Ptr server = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, false);
  CryptoHelper a(client, testTsi(), 2);
  CryptoHelper b(server, testTsi(), 2);
  const std::string ping = "ping";
  const uint8_t* p = reinterpret_cast<const uint8_t*>(ping.data());

  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way);
    CryptoHelper& from = way == 0 ? a : b;
    CryptoHelper& to = way == 0 ? b : a;
    auto packet = from.encryptPacket(p, ping.size(), 5);
    ASSERT_TRUE(packet);
    const Bytes wire = wireOf(packet);
    auto in = received(wire);
    ASSERT_TRUE(to.decryptOne(in));
    EXPECT_EQ("ping", dataOf(in));
    EXPECT_EQ(5, in->tag());

    log->clear();
    EXPECT_FALSE(from.decryptOne(received(wire)));
    EXPECT_TRUE(log->waitFor(" Bad Integrity ("));

    for (size_t i = 0; i < wire.size(); ++i) {
      Bytes flipped = wire;
      flipped[i] ^= 0x20;
      EXPECT_FALSE(to.decryptOne(received(flipped))) << "byte " << i;
    }
  }
}

TEST_F(CryptoHelperTest, SequencesWrapToOneAndAnExplicitOneLeavesTheOwn) {
  C::Ptr ctx = C::createNullCrypto();
  CryptoHelper helper(ctx, testTsi(), 2);
  const uint8_t byte = 0x41;
  std::vector<std::shared_ptr<Payload>> none;
  uint16_t used = 99;
  ASSERT_EQ(0, helper.encryptPacket(&byte, 1, 0)->sequence());
  ASSERT_EQ(1, helper.encryptPacket(&byte, 1, 0)->sequence());

  const uint16_t explicitSeq = 777;
  auto packet = helper.encryptPacket(&byte, 1, 0, none, &explicitSeq, 2, used);
  ASSERT_TRUE(packet);
  EXPECT_EQ(777, used);
  EXPECT_EQ(777, packet->sequence());
  EXPECT_EQ(2u, helper.sequence());

  while (helper.sequence() != 0xFFFF) ASSERT_TRUE(helper.encryptPacket(&byte, 1, 0));
  EXPECT_EQ(0xFFFF, helper.encryptPacket(&byte, 1, 0)->sequence());
  EXPECT_EQ(1, helper.encryptPacket(&byte, 1, 0)->sequence());

  // A copy starts again at 0 on the same context.
  CryptoHelper copy(helper);
  EXPECT_EQ(0u, copy.sequence());
  EXPECT_EQ(ctx, copy.context());
}

TEST_F(CryptoHelperTest, NullDataRoundTripOnOneContext) {
  C::Ptr ctx = C::createNullCrypto();
  CryptoHelper helper(ctx, testTsi(), 2);
  EXPECT_TRUE(helper.hasNullCrypto());
  const std::string text = "hello null";
  auto packet = helper.encryptPacket(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 9);
  ASSERT_TRUE(packet);
  auto in = received(wireOf(packet));
  ASSERT_TRUE(helper.decryptOne(in));
  EXPECT_EQ(text, dataOf(in));
}

TEST_F(CryptoHelperTest, ExceptionDataBecomesTheNotification) {
  C::Ptr client = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, true);
  C::Ptr server = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, false);
  CryptoHelper helper(server, testTsi(), 2);
  EXPECT_FALSE(helper.hasNullCrypto());
  EXPECT_FALSE(helper.decryptOne(
      received(protectedPacket(client, {0x00, 0x00, 0x80, 0x05}, true, client->dataCode))));
  uint32_t code = 0;
  uint16_t value = 0;
  ASSERT_TRUE(helper.getAndResetNotification(code, value));
  EXPECT_EQ(0x8005u, code);
  EXPECT_EQ(7, value);

  // Too short to read: the pending notification stays as it was (none).
  EXPECT_FALSE(helper.decryptOne(received(protectedPacket(client, {0x80}, true, client->dataCode))));
  EXPECT_TRUE(log->waitFor(" Exception can't be read"));
  EXPECT_FALSE(helper.getAndResetNotification(code, value));
}

TEST_F(CryptoHelperTest, BareNotifyWithFailingTailIsTakenOnceAsUnauthenticated) {
  C::Ptr server = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, false);
  CryptoHelper helper(server, testTsi(), 2);
  Packet packet(2, Header::DATA, testTsi(), 3, 12);
  ASSERT_TRUE(packet.insertPayload(std::make_shared<PayloadNotify>(3, 0, nullptr)));
  ASSERT_TRUE(packet.encode());
  const Bytes wire(packet.getOBuffer()->start(), packet.getOBuffer()->end());
  ASSERT_TRUE(helper.decryptOne(received(wire)));
  EXPECT_TRUE(log->waitFor(" Notification ACK received (unauthenticated)"));
  uint32_t code = 0;
  uint16_t value = 0;
  ASSERT_TRUE(helper.getAndResetNotification(code, value));
  EXPECT_EQ(3u, code);
  EXPECT_EQ(12, value);
  code = 77;
  EXPECT_FALSE(helper.getAndResetNotification(code, value));
  EXPECT_EQ(77u, code);
}

TEST_F(CryptoHelperTest, RefusedBeforeOrDespiteTheTail) {
  C::Ptr client = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, true);
  C::Ptr server = keyedContext(C::CRYPT_W_AES_CBC_HMAC_SHA256, false);
  CryptoHelper helper(server, testTsi(), 2);

  // A late local-connect answer.
  Packet late(2, Header::U_CONNECT, testTsi(), 0, 0);
  ASSERT_TRUE(late.encode());
  EXPECT_FALSE(helper.decryptOne(received(Bytes(late.getOBuffer()->start(), late.getOBuffer()->end()))));
  EXPECT_TRUE(log->waitFor("U_CONNECT packet dropped"));

  // A CRYPTO payload of another code under a tail that verifies.
  C::Ptr nullCtx = C::createNullCrypto();
  const Bytes foreign = protectedPacket(nullCtx, Bytes(40, 0x33), false, C::CRYPT_W_NULL_DATA);
  Bytes retailed = foreign;
  ASSERT_EQ(16, client->insertSharedIntegrity(client->dataCode, retailed.data(), retailed.size()));
  ASSERT_TRUE(received(retailed)->verifySharedIntegrity(server));
  EXPECT_FALSE(helper.decryptOne(received(retailed)));
}

TEST_F(CryptoHelperTest, DataCodeWithoutCipherBuildsNothing) {
  C::Ptr ctx = C::create();
  ASSERT_EQ(C::CRYPT_W_BF_HMAC_SHA1, ctx->dataCode);
  CryptoHelper helper(ctx, testTsi(), 2);
  const uint8_t byte = 1;
  EXPECT_FALSE(helper.encryptPacket(&byte, 1, 0));
  EXPECT_EQ(0u, helper.sequence());
}

}  // namespace
}  // namespace trelk

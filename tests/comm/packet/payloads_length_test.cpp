// Covers comm/packet/payloads.cpp, comm/packet/packet.cpp, comm/packet/payload_crypto.cpp, util/arena.h:
// the kept length of a payload list after a payload changes through a caller's pointer, and the
// arena references a packet reserves and returns.
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payloads.h"
#include "util/arena.h"

namespace trelk {
namespace {

typedef std::vector<uint8_t> Bytes;
typedef CryptoContext C;

const Bytes& filler() {
  static const Bytes bytes(600, 0x21);
  return bytes;
}

// Encodes and reads back: the payloads' bodies as received, in order.
std::vector<Bytes> roundTrip(Packet& packet) {
  EXPECT_TRUE(packet.encode());
  if (packet.getOBuffer() == nullptr) return {};
  Bytes wire = packet.getOBuffer()->toVector();
  EXPECT_EQ(packet.lengthFromHeader(), wire.size());
  Packet back(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
  EXPECT_TRUE(back.readPayloads());
  EXPECT_TRUE(back.isValid());
  std::vector<Bytes> bodies;
  for (const std::shared_ptr<Payload>& p : back.payloads()) {
    size_t n = 0;
    const uint8_t* data = nullptr;
    if (p->getNonce(&n, &data)) bodies.emplace_back(data, data + n);
  }
  return bodies;
}

TEST(PayloadsLength, AChangeAfterInsertionMovesTheLengthField) {
  // Each row: the sizes the three payloads are added with, which one changes, to what size.
  struct Case {
    size_t first, second, third;
    size_t which, to;
  };
  const Case cases[] = {{21, 21, 22, 0, 300}, {21, 21, 22, 2, 0}, {5, 400, 5, 1, 1}, {9, 9, 9, 1, 9}};
  for (const Case& c : cases) {
    Packet packet(2, Header::CP_REQ_SP, 77u);
    std::vector<std::shared_ptr<PayloadNonce>> held = {
        packet.addPayload<PayloadNonce>(c.first, filler().data()),
        packet.addPayload<PayloadNonce>(c.second, filler().data()),
        packet.addPayload<PayloadNonce>(c.third, filler().data())};
    held[c.which]->init(c.to, filler().data());
    std::vector<size_t> sizes = {c.first, c.second, c.third};
    sizes[c.which] = c.to;
    EXPECT_EQ(24u + 12u + sizes[0] + sizes[1] + sizes[2], packet.length());
    EXPECT_EQ(packet.length(), packet.lengthFromHeader());
    const std::vector<Bytes> bodies = roundTrip(packet);
    ASSERT_EQ(3u, bodies.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sizes[i], bodies[i].size()) << i;
  }
}

TEST(PayloadsLength, AnInnerChangeMovesTheCryptoPayloadAndThePacket) {
  Packet packet(2, Header::CP_REQ_SP, 77u);
  auto crypto = std::make_shared<PayloadCrypto>(C::CRYPT_W_NULL, nullptr);
  auto inner = std::make_shared<PayloadNonce>(10, filler().data());
  ASSERT_TRUE(crypto->insertPayload(inner));
  ASSERT_TRUE(packet.insertPayload(crypto));
  const size_t before = packet.length();
  inner->init(200, filler().data());
  // Header and code, then the protected chain, as an insert computes it.
  EXPECT_EQ(Payload::HEADER_LENGTH + 2 + crypto->lengthEncrypted(0), crypto->length());
  EXPECT_EQ(crypto->lengthEncrypted(204), crypto->lengthEncrypted(0));
  EXPECT_GT(packet.length(), before);
  EXPECT_EQ(packet.length(), packet.lengthFromHeader());
  ASSERT_TRUE(packet.encode());
  EXPECT_EQ(packet.length(), packet.getOBuffer()->size());
}

TEST(PayloadsLength, APayloadInTwoListsKeepsBothRight) {
  auto shared = std::make_shared<PayloadNonce>(10, filler().data());
  Packet a(2, Header::CP_REQ_SP, 77u);
  ASSERT_TRUE(a.insertPayload(shared));
  ASSERT_TRUE(a.insertPayload(shared));  // twice in the same list too
  {
    Packet b(2, Header::CP_REQ_SP, 77u);
    ASSERT_TRUE(b.insertPayload(shared));
    shared->init(50, filler().data());
    EXPECT_EQ(24u + 54u, b.length());
    EXPECT_EQ(24u + 2 * 54u, a.length());
  }
  // The second packet is gone; the first still sees every change.
  shared->init(7, filler().data());
  EXPECT_EQ(24u + 2 * 11u, a.length());
  ASSERT_TRUE(a.removePayload(shared));
  EXPECT_EQ(24u + 11u, a.length());
  Payloads copy(a.payloads());
  shared->init(1, filler().data());
  EXPECT_EQ(5u, copy.length());
  EXPECT_EQ(24u + 5u, a.length());
}

TEST(PayloadsLength, APayloadOutlivingItsListsStillChanges) {
  std::shared_ptr<PayloadNonce> kept;
  {
    Packet packet(2, Header::CP_REQ_SP, 77u);
    kept = packet.addPayload<PayloadNonce>(10, filler().data());
  }
  kept->init(30, filler().data());
  EXPECT_EQ(34u, kept->length());
}

TEST(ArenaReservation, PiecesReleasedOnOtherThreadsAfterThePacket) {
  // More payloads than one reserved batch, some kept beyond the packet and released elsewhere.
  std::vector<std::shared_ptr<Payload>> kept;
  {
    Packet packet(2, Header::CP_REQ_SP, 77u);
    for (int i = 0; i < 40; ++i) {
      auto p = packet.addPayload<PayloadNonce>(4, filler().data());
      ASSERT_TRUE(p);
      if (i % 3 == 0) kept.push_back(p);
    }
    ASSERT_TRUE(packet.encode());
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    std::vector<std::shared_ptr<Payload>> part;
    for (size_t i = t; i < kept.size(); i += 4) part.push_back(kept[i]);
    threads.emplace_back([part = std::move(part)]() mutable {
      for (const auto& p : part) EXPECT_EQ(8u, p->length());
      part.clear();
    });
  }
  kept.clear();
  for (std::thread& t : threads) t.join();
}

TEST(ArenaReservation, APacketEndedOnAnotherThreadReturnsItsReservation) {
  auto packet = std::make_unique<Packet>(2, Header::CP_REQ_SP, 77u);
  std::shared_ptr<Payload> kept = packet->addPayload<PayloadNonce>(4, filler().data());
  (void)packet->addPayload<PayloadNonce>(4, filler().data());
  std::thread([&packet] { packet.reset(); }).join();
  EXPECT_EQ(8u, kept->length());
  kept.reset();  // the last reference: under ASan a miscount shows as a leak or a use after free
}

}  // namespace
}  // namespace trelk

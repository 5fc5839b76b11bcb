// Covers comm/packet/packet.cpp, comm/packet/payload.cpp, comm/packet/payload_crypto.cpp,
// comm/packet/payload_stream.cpp, util/arena.h: heap allocations per packet and what outlives it.
#include <atomic>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_stream.h"
#include "comm/packet/payload_verify.h"
#include "crypto/crypto_context.h"
#include "support/allocation_count.h"
#include "util/arena.h"

namespace trelk {
namespace {

using test::AllocationCount;
typedef std::vector<uint8_t> Bytes;

// Shared source of payload bodies, allocated once at the first call. Callers read from small
// offsets, and the longest read is 300 bytes, well inside the 1024.
const Bytes& filler() {
  static const Bytes bytes(1024, 0x5A);
  return bytes;
}

// The 100-byte packet of three NONCE payloads.
std::unique_ptr<Packet> threeNonces() {
  // The bodies are padded to a multiple of four: 4 + 21, 4 + 21 and 4 + 22 bytes each take 28, and
  // 16 + 3 * 28 = 100 with the header.
  auto packet = std::make_unique<Packet>(2, Header::CP_REQ_SP, 77u);
  (void)packet->addPayload<PayloadNonce>(21, filler().data());
  (void)packet->addPayload<PayloadNonce>(21, filler().data());
  (void)packet->addPayload<PayloadNonce>(22, filler().data());
  return packet;
}

// Encodes the packet and returns a copy of the result, so the bytes do not depend on the packet
// afterwards.
Bytes wire(Packet& packet) {
  EXPECT_TRUE(packet.encode());
  return packet.getOBuffer()->toVector();
}

// filler() is called before counting starts because its first call allocates the static vector.
// The limit of 2 stands for the Packet object from make_unique and one block for its payloads and
// the encoded bytes.
TEST(PacketAllocations, BuildAndEncodeTakeThePacketAndOneBlock) {
  (void)filler();
  AllocationCount count;
  std::unique_ptr<Packet> packet = threeNonces();
  ASSERT_TRUE(packet->encode());
  EXPECT_LE(count.stop(), 2u);
  EXPECT_EQ(100u, packet->getOBuffer()->size());
}

TEST(PacketAllocations, ReceiveAndDecodeTakeOneBlock) {
  std::unique_ptr<Packet> built = threeNonces();
  Bytes bytes = wire(*built);
  // Counting starts once the input has been built and stops after the inner scope, so anything the
  // packet's destruction allocates would fall under the limit too.
  AllocationCount count;
  {
    Packet packet(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
    ASSERT_TRUE(packet.readPayloads());
    EXPECT_TRUE(packet.isValid());
    EXPECT_EQ(3u, packet.countPayloads());
  }
  EXPECT_LE(count.stop(), 2u);
}

// A stream segment as a connection sends it: WINDOW, then the data under the AES data code.
Bytes streamSegment(const CryptoContext::Ptr& sender, const Bytes& window, const Bytes& data) {
  Packet packet(2, Header::DATA, TSI{1, 2, 3}, 9, 0x1001);
  EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadWindow>(window.data(), window.size())));
  auto body = std::make_shared<Buffer>(const_cast<uint8_t*>(data.data()), data.size());
  EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadCrypto>(sender->dataCode, sender, body)));
  Bytes bytes = wire(packet);
  // Works in place on the encoded bytes of the whole packet, so it has to come after wire(), and
  // nothing in the packet may change after it.
  EXPECT_GT(sender->insertSharedIntegrity(sender->dataCode, bytes.data(), bytes.size()), 0);
  return bytes;
}

// Sender and receiver take the same key material with opposite role flags, so what one protects
// the other can check and decrypt. Each round counts only the receiving side and then compares
// both payloads after the packet has gone.
TEST(PacketAllocations, AReceivedStreamSegmentTakesOneBlockBesidesItsPlaintext) {
  Bytes material(96);
  // The cast wraps at 256: i = 84 gives 253 and i = 85 gives 0. No value repeats within the 96
  // bytes, so material used from the wrong offset would make a different key.
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(3 * i + 1);
  CryptoContext::Ptr sender = CryptoContext::create();
  CryptoContext::Ptr receiver = CryptoContext::create();
  ASSERT_TRUE(sender->initUtrelkSharedKey(true, CryptoContext::span(material.data(), material.size())));
  ASSERT_TRUE(receiver->initUtrelkSharedKey(false, CryptoContext::span(material.data(), material.size())));
  const Bytes window{0x10, 1, 0, 7, 0, 8, 0, 0, 0, 5, 0, 0, 0, 4, 0x03, 0xE8};
  // Size 0 covers a segment with no data: getData() must then still return a buffer, an empty one,
  // since it is checked and dereferenced below.
  for (size_t size : {0u, 100u, 1400u}) {
    const Bytes sent(size, 0x3C);
    Bytes bytes = streamSegment(sender, window, sent);
    std::shared_ptr<PayloadCrypto> crypto;
    std::shared_ptr<PayloadWindow> read;
    {
      AllocationCount count;
      std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
      // Integrity is checked over the received bytes first, and only then are the payloads read
      // with the same context.
      ASSERT_TRUE(packet->verifySharedIntegrity(receiver));
      ASSERT_TRUE(packet->readPayloads(receiver));
      // The packet and its payloads in one block; the cipher's plaintext is the rest.
      EXPECT_LE(count.stop(), 3u) << size;
      ASSERT_TRUE(packet->isValid()) << size;
      crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
      read = packet->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
    }
    // What a lookup handed out stays sound once its packet is gone.
    ASSERT_TRUE(crypto && crypto->getData() && read);
    EXPECT_EQ(sent, *crypto->getData()) << size;
    const uint8_t* w = nullptr;
    size_t n = 0;
    ASSERT_TRUE(read->getWindowInfo(w, n));
    EXPECT_EQ(window, Bytes(w, w + n));
  }
}

// Covers both directions: a payload and the encoded buffer of a packet that was built, then a
// payload of a packet that was decoded. Each is held by shared_ptr alone while its packet is
// destroyed.
TEST(PacketAllocations, PayloadsAndBuffersOutliveTheirPacket) {
  std::shared_ptr<Payload> payload;
  std::shared_ptr<OBufferOwner> out;
  Bytes bytes;
  {
    std::unique_ptr<Packet> packet = threeNonces();
    out = packet->getEncodedBuffer();
    ASSERT_TRUE(out);
    // Copied while the packet is alive, so the comparison after the scope would show memory that
    // was released or reused.
    bytes = out->toVector();
    payload = packet->payloads()[2];
  }
  EXPECT_EQ(bytes, out->toVector());
  size_t n = 0;
  const uint8_t* data = nullptr;
  ASSERT_TRUE(payload->getNonce(&n, &data));
  EXPECT_EQ(Bytes(filler().begin(), filler().begin() + 22), Bytes(data, data + n));

  std::shared_ptr<Payload> read;
  {
    Packet packet(gsl::span<uint8_t>(bytes.data(), bytes.size()), Endpoint());
    ASSERT_TRUE(packet.readPayloads());
    read = packet.payloads()[0];
  }
  auto nonce = std::dynamic_pointer_cast<PayloadNonce>(read);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(Bytes(filler().begin(), filler().begin() + 21), Bytes(nonce->bytes().begin(), nonce->bytes().end()));
  // Growing it after its packet is gone still works.
  nonce->init(300, filler().data());
  EXPECT_EQ(Bytes(filler().begin(), filler().begin() + 300), Bytes(nonce->bytes().begin(), nonce->bytes().end()));
}

// Every payload that carries bytes, each with bytes of its own.
std::unique_ptr<Packet> bytePayloads() {
  // Six payloads of different types and lengths, all of which answer getNonce(). The offsets into
  // filler() differ, and the furthest read ends at 4 + 32 = 36.
  auto packet = std::make_unique<Packet>(2, Header::CP_REQ_SP, 77u);
  (void)packet->addPayload<PayloadNonce>(21, filler().data());
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadNonceId>(7u, 9, filler().data() + 1)));
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadNotify>(0x8001u, 5, filler().data() + 2)));
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadPiggy>(3u, 13, filler().data() + 3)));
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadRandom>(32, filler().data() + 4)));
  EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadKeyId>(16, filler().data() + 5)));
  return packet;
}

// Outside the decoder a reading constructor can only be asked for a copy: no caller can make a
// payload view bytes that may go before it.
static_assert(!std::is_constructible<Payload::Keep, bool>::value, "a view only from the decoder");

// Runs once with a packet from Packet::create and once with one constructed directly, since the
// payloads must keep their bytes alive in both cases. It checks where the bytes lie while the
// packet exists, and their content and re-encoding once it is gone.
TEST(PacketAllocations, ReceivedBytesAreReadInPlaceAndStaySoundAfterThePacket) {
  const Bytes sent = wire(*bytePayloads());
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "Packet::create" : "Packet on the stack");
    Bytes datagram = sent;
    std::vector<std::shared_ptr<Payload>> kept;
    {
      std::shared_ptr<Packet> made;
      std::unique_ptr<Packet> local;
      if (shared) {
        made = Packet::create(gsl::span<uint8_t>(datagram.data(), datagram.size()));
      } else {
        local = std::make_unique<Packet>(gsl::span<uint8_t>(datagram.data(), datagram.size()), Endpoint());
      }
      Packet& packet = shared ? *made : *local;
      ASSERT_TRUE(packet.readPayloads());
      ASSERT_TRUE(packet.isValid());
      ASSERT_EQ(6u, packet.countPayloads());
      // Bounds of the packet's own input buffer. They are used only inside this scope, while the
      // packet is alive.
      const uint8_t* begin = packet.getIBufPtr();
      const uint8_t* end = begin + packet.getIBufLen();
      for (const std::shared_ptr<Payload>& p : packet.payloads()) {
        size_t n = 0;
        const uint8_t* data = nullptr;
        ASSERT_TRUE(p->getNonce(&n, &data)) << p->typeName();
        // A view of the packet's own copy: not copied again, not the caller's datagram.
        EXPECT_TRUE(data >= begin && data + n <= end) << p->typeName();
        kept.push_back(p);
      }
    }
    // The packet and the datagram are gone; each payload still reads and writes its bytes.
    datagram.assign(datagram.size(), 0xEE);
    // A second build of the same payloads serves as the reference, since it never went through the
    // decoder.
    const std::unique_ptr<Packet> again = bytePayloads();
    ASSERT_EQ(again->countPayloads(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      size_t n = 0;
      const uint8_t* data = nullptr;
      size_t expectedN = 0;
      const uint8_t* expected = nullptr;
      ASSERT_TRUE(kept[i]->getNonce(&n, &data));
      ASSERT_TRUE(again->payloads()[i]->getNonce(&expectedN, &expected));
      EXPECT_EQ(Bytes(expected, expected + expectedN), Bytes(data, data + n)) << kept[i]->typeName();
    }
    // Takes the same header arguments as bytePayloads(), because the result is compared with sent
    // as a whole, header included.
    Packet forwarded(2, Header::CP_REQ_SP, 77u);
    for (const std::shared_ptr<Payload>& p : kept) {
      ASSERT_TRUE(p->isValid());
      ASSERT_TRUE(forwarded.insertPayload(p));
    }
    // The list shares its payload objects with forwarded, so forward() here acts on the very
    // payloads that wire() encodes below. It therefore has to come first.
    Payloads list;
    for (const std::shared_ptr<Payload>& p : kept) list.push_back(p);
    ASSERT_TRUE(list.forward());
    EXPECT_EQ(sent, wire(forwarded));
  }
}

// Read without a context, the payload stays in DECODE_ENCRYPTED. It must still encode to exactly
// the bytes received, although the datagram has been overwritten and the packet destroyed.
TEST(PacketAllocations, AReceivedCryptoPayloadWithoutContextPassesOnItsBytesAfterThePacket) {
  CryptoContext::Ptr sender = CryptoContext::create();
  Bytes material(96, 0x21);
  ASSERT_TRUE(sender->initUtrelkSharedKey(true, CryptoContext::span(material.data(), material.size())));
  const Bytes window{0x10, 1, 0, 7, 0, 8, 0, 0, 0, 5, 0, 0, 0, 4, 0x03, 0xE8};
  const Bytes sent = streamSegment(sender, window, Bytes(300, 0x3C));
  std::shared_ptr<Payload> crypto;
  {
    Bytes datagram = sent;
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(datagram.data(), datagram.size()));
    ASSERT_TRUE(packet->readPayloads());
    crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto);
    EXPECT_EQ(Payload::DECODE_ENCRYPTED, crypto->state());
    datagram.assign(datagram.size(), 0xEE);
  }
  // The body after the code, as received, behind the WINDOW payload and the header.
  Payloads list;
  list.push_back(crypto);
  ASSERT_TRUE(list.forward());
  OBufferOwner out(crypto->length());
  ASSERT_TRUE(crypto->encode(out));
  // The CRYPTO payload was inserted last, so its encoded form is the final length() bytes of the
  // segment.
  const Bytes tail(sent.end() - static_cast<std::ptrdiff_t>(crypto->length()), sent.end());
  EXPECT_EQ(tail, out.toVector());
}

// Six bodies of 400 bytes make 2400 in all. Each is filled with its own index, 0 to 5, so a body
// that is lost, repeated or out of order changes the joined result.
TEST(PacketAllocations, PacketsLargerThanTheirBlockStillEncodeEveryByte) {
  Packet packet(2, Header::CP_REQ_SP, 77u);
  Bytes expected;
  for (size_t i = 0; i < 6; ++i) {
    Bytes body(400, static_cast<uint8_t>(i));
    ASSERT_TRUE(packet.addPayload<PayloadNonce>(body.size(), body.data()));
    expected.insert(expected.end(), body.begin(), body.end());
  }
  const Bytes bytes = wire(packet);
  ASSERT_EQ(packet.length(), bytes.size());
  Packet back(gsl::span<uint8_t>(const_cast<uint8_t*>(bytes.data()), bytes.size()), Endpoint());
  ASSERT_TRUE(back.readPayloads());
  ASSERT_TRUE(back.isValid());
  Bytes got;
  for (const std::shared_ptr<Payload>& p : back.payloads()) {
    auto nonce = std::dynamic_pointer_cast<PayloadNonce>(p);
    ASSERT_TRUE(nonce);
    got.insert(got.end(), nonce->bytes().begin(), nonce->bytes().end());
  }
  EXPECT_EQ(expected, got);
}

// The refused payload must leave no trace: the count stays at 2 and the length kept by the packet
// still agrees with the one in its header.
TEST(PacketAllocations, NothingFollowsAVerifyPayloadThroughAddPayload) {
  Packet packet(2, Header::CP_REQ_SP, 77u);
  ASSERT_TRUE(packet.addPayload<PayloadNonce>(4, filler().data()));
  ASSERT_TRUE(packet.addPayload<PayloadVerify>(16));
  EXPECT_FALSE(packet.addPayload<PayloadNonce>(4, filler().data()));
  EXPECT_EQ(2u, packet.countPayloads());
  EXPECT_EQ(packet.length(), packet.lengthFromHeader());
}

TEST(Arena, HandsOutAlignedPiecesAndTheHeapOnceFull) {
  // In a block of 64 the pieces of 3 and 40 fit, but another 40 does not. The 8 after it would
  // still fit by size alone (3 + 40 + 8 = 51), yet it goes to the heap because the first failure
  // ends carving for good.
  ArenaPtr arena = Arena::create(64);
  ArenaAllocator<uint8_t> counted = ArenaAllocator<uint8_t>::counted(arena);
  uint8_t* a = counted.allocate(3);
  uint8_t* b = counted.allocate(40);
  uint8_t* c = counted.allocate(40);
  uint8_t* d = counted.allocate(8);  // no carving once the block ran out
  EXPECT_TRUE(arena->owns(a));
  EXPECT_TRUE(arena->owns(b));
  EXPECT_FALSE(arena->owns(c));
  EXPECT_FALSE(arena->owns(d));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b) % Arena::ALIGNMENT);
  arena.reset();  // the pieces still hold it
  // Heap and block pieces go back through the same allocator, each with the size it was allocated
  // with. The owns() checks had to come earlier, since arena is null after the reset.
  counted.deallocate(c, 40);
  counted.deallocate(d, 8);
  counted.deallocate(b, 40);
  counted.deallocate(a, 3);
}

TEST(Arena, OtherThreadsGetTheHeap) {
  ArenaPtr arena = Arena::create(256);
  ArenaAllocator<uint8_t> counted = ArenaAllocator<uint8_t>::counted(arena);
  uint8_t* there = nullptr;
  // 16 bytes would easily fit in 256, so it is the calling thread and not lack of room that sends
  // this piece to the heap. The join has to finish before there is read.
  std::thread([&] { there = counted.allocate(16); }).join();
  uint8_t* here = counted.allocate(16);
  EXPECT_FALSE(arena->owns(there));
  EXPECT_TRUE(arena->owns(here));
  // Freed on a thread other than the one that allocated it, which must work for a heap piece.
  std::thread([&] { counted.deallocate(there, 16); }).join();
  counted.deallocate(here, 16);
}

TEST(Arena, InnerStorageOutgrowingTheBlockMovesToTheHeap) {
  ArenaPtr arena = Arena::create(256);
  ArenaBytes bytes(ArenaAllocator<uint8_t>::inner(arena));
  bytes.assign(16, 1);
  EXPECT_TRUE(arena->owns(bytes.data()));
  // 300 bytes exceed the whole block of 256, so the vector cannot stay in it whatever is left, and
  // its contents must be right after the move.
  bytes.assign(300, 2);
  EXPECT_FALSE(arena->owns(bytes.data()));
  EXPECT_EQ(std::vector<uint8_t>(300, 2), bytes);
}

}  // namespace
}  // namespace trelk

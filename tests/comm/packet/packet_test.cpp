/*
 * Checks how packets are built, encoded, received, forwarded and printed by comparing them with
 * hand-written bytes and strings. A packet made from fields starts as ENCODABLE, gathers payloads
 * and becomes ENCODED on its first successful encode; one made from received bytes starts as
 * DECODED or DECODE_ERROR and shows payloads only after readPayloads. The helpers connect the two
 * sides: bytesOf encodes, received decodes, and setLengthField adjusts the length in bytes 14 and
 * 15 after a test has changed a datagram's size.
 */
#include "comm/packet/packet.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_verify.h"
#include "comm/packet/payload_version.h"
#include "payload_bytes.h"
#include "support/capture_log.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using test::Bytes;

// A failed encode is reported but does not stop the test, so the null check turns a missing buffer
// into an empty vector instead of a crash. The call fixes the wire form: payloads inserted
// afterwards do not show up in later results.
Bytes bytesOf(Packet& p) {
  EXPECT_TRUE(p.encode());
  return p.getOBuffer() ? p.getOBuffer()->toVector() : Bytes();
}

// The vector is a by-value parameter and dies on return, while callers go on reading the packet,
// so this works only as long as the packet does not refer to the caller's memory.
std::shared_ptr<Packet> received(Bytes bytes) {
  return Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
}

std::string printed(const Packet& p) {
  std::ostringstream os;
  os << p;
  return os.str();
}

// Writes the high byte first, so 26 becomes 00 1A. The vector must hold at least 16 bytes, as
// nothing is checked here, and a length above 65,535 loses its upper bits.
void setLengthField(Bytes& bytes, size_t length) {
  bytes[14] = static_cast<uint8_t>(length >> 8);
  bytes[15] = static_cast<uint8_t>(length);
}

TEST(Packet, GoldenRequestHeader) {
  Packet p(2, Header::CP_REQ_SP, 0x01020304u);
  EXPECT_EQ(Packet::ENCODABLE, p.state());
  EXPECT_EQ(24u, p.lengthFromHeader());
  // The length is 24, a 16-byte header plus 8 controller bytes, seen as 0x18 at offset 15. A NONCE
  // without data still costs its 4-byte payload header, so the second packet has 28 bytes, or
  // 0x1C.
  const Bytes expected = {0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x0B, 0x02, 0x00, 0x80,
                          0x00, 0x00, 0x00, 0x18, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(expected, bytesOf(p));
  EXPECT_EQ(Packet::ENCODED, p.state());

  Packet withEmpty(2, Header::CP_REQ_SP, 7u);
  ASSERT_TRUE(withEmpty.insertPayload(std::make_shared<PayloadNonce>(0, nullptr)));
  EXPECT_EQ(28u, withEmpty.lengthFromHeader());
  const Bytes wire = bytesOf(withEmpty);
  ASSERT_EQ(28u, wire.size());
  EXPECT_EQ(0x1C, wire[15]);
}

TEST(Packet, ConstructorsFillTheRightPart) {
  EXPECT_EQ(5u, Packet(2, Header::PROBE, 5u).tsiCP());
  EXPECT_EQ(6u, Packet(2, Header::SP_ATTACH, 6u).tsiSP());
  EXPECT_EQ(0u, Packet(2, Header::SP_ATTACH, 6u).tsiCP());

  TSI tsi;
  tsi.cp = 1;
  tsi.sp = 2;
  tsi.co = 3;
  // Optional header parts depend on the values: tag 0 is left out and gives 16 bytes, while tag 5
  // adds 2. Likewise a U_INVITE with a non-zero co gets the controller flag and 8 more bytes, and
  // with co at 0 it stays at 16.
  Packet data(2, Header::DATA, tsi, 7, 0);
  EXPECT_EQ(16u, data.lengthFromHeader());
  EXPECT_EQ(7u, data.sequence());
  Packet tagged(2, Header::DATA, tsi, 7, 5);
  EXPECT_EQ(18u, tagged.lengthFromHeader());
  EXPECT_EQ(5u, tagged.tag());
  Packet invite(2, Header::U_INVITE, tsi, 1, 0);
  EXPECT_EQ(Header::FLAG_CONTROLLER, invite.header().flags());
  EXPECT_EQ(24u, invite.lengthFromHeader());
  tsi.co = 0;
  EXPECT_EQ(16u, Packet(2, Header::U_INVITE, tsi, 1, 0).lengthFromHeader());

  Packet plain(Header::STATS, tsi);
  EXPECT_EQ(2u, plain.version());
  EXPECT_EQ(tsi, plain.tsi());
  EXPECT_EQ(0u, Packet(Header::SP_ALIVE).tsiCP());
  // Built from a header alone, the packet counts as DECODED although no received bytes stand
  // behind it, so that state does not promise a non-null getIBufPtr.
  Packet fromHeader{Header(Header::DATA, 3, 2, 0)};
  EXPECT_EQ(Packet::DECODED, fromHeader.state());
  EXPECT_EQ(nullptr, fromHeader.getIBufPtr());

  auto inviteAnswer = Packet::createMicroInviteResponsePacket();
  EXPECT_EQ(Header::U_INVITE, inviteAnswer->type());
  EXPECT_TRUE(inviteAnswer->isResponse());
  EXPECT_TRUE(inviteAnswer->isMicro());
  EXPECT_EQ(16u, bytesOf(*inviteAnswer).size());

  Packet e(Header::DATA);
  EXPECT_TRUE(e.isData());
  EXPECT_FALSE(e.isException());
  e.setException();
  EXPECT_TRUE(e.isException());
  e.setHeaderRetrans(3);
  EXPECT_EQ(3u, e.getHeaderRetrans());
}

// The width of the third argument picks the constructor: a 32-bit value becomes the SP part of the
// answer, a 64-bit one its controller id. That is why uint64_t{77} is spelled out below; 77u would
// select the other one.
TEST(Packet, AnswersToRequests) {
  TSI tsi;
  tsi.cp = 10;
  tsi.sp = 0;
  auto invite = std::make_shared<Packet>(2, Header::U_INVITE, tsi, 4, 0);
  // Set so that the exact flag comparison below proves an exception mark is not carried into the
  // answer. Sequence 4 comes from the request, whereas version 3 is the constructor's first
  // argument.
  invite->setException();
  Packet answer(3, invite, 99u);
  EXPECT_EQ(Header::FLAG_RESPONSE, answer.header().flags());
  EXPECT_EQ(99u, answer.tsiSP());
  EXPECT_EQ(3u, answer.version());
  EXPECT_EQ(4u, answer.sequence());
  EXPECT_EQ(16u, answer.lengthFromHeader());
  EXPECT_EQ(0u, Packet(2, invite, 0u).tsiSP());

  auto request = std::make_shared<Packet>(2, Header::CP_REQ_SP, 10u);
  request->setCO(0x1122334455667788ull);
  request->setHeaderRetrans(2);
  Packet fromServer(2, request, 55u);
  EXPECT_EQ(Header::FLAG_CONTROLLER | Header::FLAG_RESPONSE, fromServer.header().flags());
  EXPECT_EQ(0x1122334455667788ull, fromServer.tsiCO());
  EXPECT_EQ(55u, fromServer.tsiSP());
  EXPECT_EQ(2u, fromServer.getHeaderRetrans());
  EXPECT_EQ(24u, bytesOf(fromServer).size());

  Packet fromController(2, request, uint64_t{77});
  EXPECT_EQ(77u, fromController.tsiCO());
  EXPECT_TRUE(fromController.isResponse());
  // When the request is DATA, the answer keeps its TSI unchanged and the id has no effect,
  // whichever width it has.
  auto data = std::make_shared<Packet>(2, Header::DATA, tsi, 1, 0);
  EXPECT_EQ(tsi, Packet(2, data, uint64_t{77}).tsi());
  EXPECT_EQ(tsi, Packet(2, data, 77u).tsi());
}

// Exit code 1 means an orderly exit, so an abort or a signal would fail these checks. The
// threadsafe style runs the test binary anew for each check instead of carrying on in a plain
// fork. An id of 0 is fatal when answering CP_REQ_SP, but accepted when answering U_INVITE, as the
// test above shows.
TEST(PacketDeathTest, ProgrammingErrorsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Packet(2, Header::DATA, 5u), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Packet(2, Header::CP_REQ_SP, 0u), ::testing::ExitedWithCode(1), "");
  auto request = std::make_shared<Packet>(2, Header::CP_REQ_SP, 10u);
  EXPECT_EXIT(Packet(2, request, 0u), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Packet(2, request, uint64_t{0}), ::testing::ExitedWithCode(1), "");
}

TEST(Packet, ReceivedDatagrams) {
  Bytes header16 = {0, 0, 0, 1, 0, 0, 0, 2, 0x16, 0x02, 0x00, 0x00, 0x00, 0x09, 0x00, 0x10};
  auto bare = received(header16);
  EXPECT_EQ(Packet::DECODED, bare->state());
  EXPECT_TRUE(bare->readPayloads());
  EXPECT_EQ(0u, bare->countPayloads());
  EXPECT_TRUE(bare->isValid());
  EXPECT_EQ(16u, bare->getIBufLen());

  Bytes forty(40, 0);
  // The length field says 39 while 40 bytes arrive. After a failed header decode readPayloads has
  // to fail too, so a caller that looks only at its result still stops.
  forty[15] = 39;
  auto wrong = received(forty);
  EXPECT_EQ(Packet::DECODE_ERROR, wrong->state());
  EXPECT_FALSE(wrong->readPayloads());
  EXPECT_FALSE(wrong->isValid());

  // VERIFY, NONCE: nothing may follow VERIFY.
  Bytes vn = test::concat({header16, {0x37, 0, 0, 6, 0xAA, 0xBB, 0x32, 0, 0, 4}});
  // Sets 26, that is 16 + 6 + 4, so the length is right and only the payload order is at issue.
  // The NONCE is dropped without readPayloads failing, which leaves 16 + 6 = 22 as the length
  // afterwards.
  setLengthField(vn, vn.size());
  auto verifyFirst = received(vn);
  EXPECT_TRUE(verifyFirst->readPayloads());
  ASSERT_EQ(1u, verifyFirst->countPayloads());
  EXPECT_TRUE(verifyFirst->hasVerify());
  EXPECT_EQ(2u, verifyFirst->verificationLength());
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  ASSERT_TRUE(verifyFirst->getVerification(bytes, n));
  EXPECT_EQ((Bytes{0xAA, 0xBB}), Bytes(bytes, bytes + n));
  // The length field now follows the payloads that were kept.
  EXPECT_EQ(22u, verifyFirst->lengthFromHeader());

  // From a buffer: its whole content, not the cursor.
  IBuffer whole(header16);
  ASSERT_TRUE(whole.skip(5));
  Packet fromBuffer(whole, Endpoint());
  EXPECT_EQ(Packet::DECODED, fromBuffer.state());
}

TEST(Packet, EveryTruncationOfAChainIsInvalid) {
  Packet p(2, Header::CP_REQ_SP, 9u);
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadSPId>(PayloadSPId::MAIL, "dev@example")));
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadNonce>(8, Bytes(8, 0x11).data())));
  ProgramVersion v(ProgramVersion::CP);
  v.version = Version(1, 2, 3, "-rc1");
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadVersion>(v)));
  const Bytes whole = bytesOf(p);
  std::vector<size_t> boundaries = {24};
  for (const auto& payload : p.payloads()) boundaries.push_back(boundaries.back() + payload->length());
  ASSERT_EQ(whole.size(), boundaries.back());
  auto full = received(whole);
  ASSERT_TRUE(full->readPayloads());
  ASSERT_TRUE(full->isValid());

  test::expectEveryPrefixFails(whole, [&](const IBuffer& in) {
    Bytes prefix(in.start(), in.end());
    // Without the new length, the mismatch in the header would reject the prefixes and the payload
    // readers would never meet a cut. Prefixes below 16 bytes have no complete length field to
    // rewrite.
    if (prefix.size() >= 16) setLengthField(prefix, prefix.size());
    Packet cut(gsl::span<uint8_t>(prefix.data(), prefix.size()), Endpoint());
    const bool read = cut.readPayloads();
    // A cut at a payload boundary is a shorter whole packet; up to 3 bytes behind one form no
    // payload header and are dropped as stray bytes.
    const bool atBoundary = std::any_of(boundaries.begin(), boundaries.end(), [&](size_t b) {
      return prefix.size() >= b && prefix.size() < b + Payload::HEADER_LENGTH;
    });
    EXPECT_EQ(atBoundary, read && cut.isValid());
    // Validity alone is not enough here: a cut at a boundary gives a valid packet with fewer
    // payloads, so the count of 3 tells the whole chain from a prefix.
    return read && cut.isValid() && cut.countPayloads() == 3;
  });
}

// VERIFY is counted in full before its bytes exist: 24 + (4 + 4) + (4 + 16) = 52. Encoding writes
// the first 36 and leaves 16 free, which insertVerification fills once, after encode and with
// exactly the reserved size.
TEST(Packet, VerifyReserveAndInsertion) {
  Packet p(2, Header::CP_CONN_SP, TSI(), 1, 0);
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadNonce>(4, Bytes(4, 1).data())));
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadVerify>(16)));
  EXPECT_FALSE(p.insertPayload(std::make_shared<PayloadNonce>(0, nullptr)));
  EXPECT_FALSE(p.insertPayload(nullptr));
  EXPECT_EQ(24u + 8u + 20u, p.lengthFromHeader());
  const Bytes twelve(12, 0x77), sixteen(16, 0x99);
  EXPECT_FALSE(p.insertVerification(sixteen.data(), sixteen.size()));  // not encoded yet
  ASSERT_TRUE(p.encode());
  EXPECT_EQ(Packet::ENCODED, p.state());
  EXPECT_EQ(16u, p.getOBuffer()->free());
  // A wrong size must not use up part of the reserve, or the 16 bytes inserted next would no
  // longer fit.
  EXPECT_FALSE(p.insertVerification(twelve.data(), twelve.size()));
  EXPECT_EQ(16u, p.getOBuffer()->free());
  ASSERT_TRUE(p.insertVerification(sixteen.data(), sixteen.size()));
  EXPECT_EQ(0u, p.getOBuffer()->free());
  const Bytes wire = p.getOBuffer()->toVector();
  EXPECT_EQ(sixteen, Bytes(wire.end() - 16, wire.end()));
  EXPECT_EQ((Bytes{0x37, 0x00, 0x00, 0x14}), Bytes(wire.end() - 20, wire.end() - 16));
  EXPECT_FALSE(p.insertVerification(sixteen.data(), sixteen.size()));  // no room left

  // Received, the bytes are the VERIFY payload's.
  auto back = received(wire);
  ASSERT_TRUE(back->readPayloads());
  EXPECT_TRUE(back->isValid());
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  ASSERT_TRUE(back->getVerification(bytes, n));
  EXPECT_EQ(sixteen, Bytes(bytes, bytes + n));

  Packet none(Header::DATA);
  EXPECT_FALSE(none.hasVerify());
  EXPECT_EQ(0u, none.verificationLength());
  ASSERT_TRUE(none.encode());
  EXPECT_FALSE(none.insertVerification(sixteen.data(), sixteen.size()));
  EXPECT_FALSE(none.getVerification(bytes, n));
}

// The order matters: the payload needs the hash size before encoding, and the hash runs over the
// encoded bytes, whose length field already counts the digest to come. The hash must be complete
// before insertVerification takes its value.
TEST(Packet, KeyedHashGoesBehindTheEncodedPacket) {
  CryptoContext::Ptr ctx = CryptoContext::create();
  const Bytes key(20, 0x0B);
  ctx->secretKey.reset(key.data(), key.size());
  KeyedHash hash("test", CryptoContext::HASH_HMAC_SHA1, ctx->secretKey, 0, 0);
  Packet p(2, Header::CP_REQ_SP, 3u);
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadVerify>(hash.size())));
  ASSERT_TRUE(p.encode());
  const Bytes head = p.getOBuffer()->toVector();
  hash.append(head.data(), head.size());
  hash.complete(nullptr);
  ASSERT_TRUE(p.insertVerification(hash));
  const Bytes wire = p.getOBuffer()->toVector();
  EXPECT_EQ(Bytes(hash.string(), hash.string() + hash.size()), Bytes(wire.end() - hash.size(), wire.end()));
}

TEST(Packet, EncodesOnceAndChecksItsLength) {
  test::ScopedCaptureLog cap;
  Packet p(2, Header::CP_REQ_SP, 3u);
  ASSERT_TRUE(p.encode());
  OBufferOwner* first = p.getOBuffer();
  // The insertion is accepted but does not reach the wire: the second encode succeeds with the
  // first buffer, still 24 bytes long. Payloads therefore have to go in before the first encode.
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadNonce>(3, Bytes(3, 1).data())));
  ASSERT_TRUE(p.encode());
  EXPECT_EQ(first, p.getOBuffer());
  EXPECT_EQ(24u, p.getOBuffer()->used());
  EXPECT_EQ(first, p.getEncodedBuffer().get());

  // More than 65,535 bytes wrap the length field and fail.
  Packet big(2, Header::CP_REQ_SP, 3u);
  const Bytes block(60000, 0x42);
  // With their headers the payloads take 30,004 + 30,004 + 10,004 bytes, and the 24-byte header
  // makes it 70,036. A 16-bit field keeps 70,036 - 65,536 = 4,500, hence the two numbers in the
  // log line. The failure leaves the buffer empty and the state ENCODABLE, so no partial packet
  // can be fetched.
  ASSERT_TRUE(big.insertPayload(std::make_shared<PayloadNonce>(30000, block.data())));
  ASSERT_TRUE(big.insertPayload(std::make_shared<PayloadNonce>(30000, block.data())));
  ASSERT_TRUE(big.insertPayload(std::make_shared<PayloadNonce>(10000, block.data())));
  EXPECT_FALSE(big.encode());
  EXPECT_EQ(Packet::ENCODABLE, big.state());
  EXPECT_EQ(0u, big.getOBuffer()->used());
  EXPECT_FALSE(big.getEncodedBuffer());
  EXPECT_TRUE(cap->waitFor("used(70036) != len(4500)"));

  // Too little room: nothing written, the cursor back.
  Packet small(2, Header::CP_REQ_SP, 3u);
  ASSERT_TRUE(small.insertPayload(std::make_shared<PayloadNonce>(3, Bytes(3, 1).data())));
  // The packet needs 24 + 7 = 31 bytes. Room for 0 to 23 fails at the header and room for 24 to 30
  // at the payload, which is why both messages are expected.
  for (size_t room = 0; room < 31; ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(small.encode(out));
    EXPECT_EQ(0u, out.used());
  }
  EXPECT_TRUE(cap->waitFor("cannot encode header"));
  EXPECT_TRUE(cap->waitFor("cannot encode paylaods"));
}

TEST(Packet, ForwardAndSetCO) {
  Packet outgoing(2, Header::CP_REQ_SP, 3u);
  EXPECT_FALSE(outgoing.forward());
  EXPECT_EQ(Packet::ENCODABLE, outgoing.state());
  EXPECT_EQ(nullptr, outgoing.getOBuffer());
  // Needed for its encode: only then are there bytes for setCO to rewrite, and it changes offsets
  // 16 to 23 in the existing buffer.
  const Bytes wire = bytesOf(outgoing);
  outgoing.setCO(0x0102030405060708ull);
  const Bytes rewritten = outgoing.getOBuffer()->toVector();
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6, 7, 8}), Bytes(rewritten.begin() + 16, rewritten.end()));

  auto in = received(rewritten);
  // The output packet is ENCODED at once with the same bytes, without reading payloads. An input
  // of 10 bytes is too short for a header, so its DECODE_ERROR carries over and there is no
  // buffer.
  auto out = Packet::createOutputPacketFromInputPacket(in);
  EXPECT_EQ(Packet::ENCODED, out->state());
  EXPECT_EQ(rewritten, out->getOBuffer()->toVector());
  auto broken = Packet::createOutputPacketFromInputPacket(received(Bytes(10, 0)));
  EXPECT_EQ(Packet::DECODE_ERROR, broken->state());
  EXPECT_EQ(nullptr, broken->getOBuffer());
}

TEST(Packet, LengthFromBuffer) {
  Bytes hundred(100, 0);
  EXPECT_EQ(0u, Packet::lengthFromBuffer(hundred.data(), 10));
  // Pairs of length field and result for 100 available bytes. A length beyond the data, 120, gives
  // 0, but 5 comes back as it is, so a non-zero result does not promise a whole header.
  const std::pair<size_t, size_t> cases[] = {{60, 60}, {120, 0}, {5, 5}, {100, 100}};
  for (const auto& c : cases) {
    setLengthField(hundred, c.first);
    EXPECT_EQ(c.second, Packet::lengthFromBuffer(hundred.data(), hundred.size())) << c.first;
  }
}

TEST(Packet, Prints) {
  TSI tsi;
  tsi.cp = 1;
  tsi.sp = 2;
  Packet p(2, Header::DATA, tsi, 7, 5);
  ASSERT_TRUE(p.insertPayload(std::make_shared<PayloadNonce>(2, Bytes{0xAB, 0xCD}.data())));
  // The small l is the header, 16 + 2 for the tag, and the large L adds the 6-byte NONCE to make
  // 24.
  EXPECT_EQ("==== Packet  : DATA Request L=24 (1.2.0) l=18 v=2 s=7 f=T t=0x5 S=ENCODABLE", printed(p));
  EXPECT_EQ("24/2/DATA Request/7", p.getDesc());
  std::ostringstream hdr, brief;
  p.setHeaderRetrans(3);
  hdr << PacketHdrPH(p, false);
  brief << PacketHdrPH(p, true);
  EXPECT_EQ("(1.2.0) DATA Request[v2,#7,3], 24 bytes", hdr.str());
  EXPECT_EQ("DATA Request, 24 bytes", brief.str());

  // A received packet whose payloads were not read yet shows no computed length.
  auto in = received(bytesOf(p));
  EXPECT_EQ(std::string::npos, printed(*in).find("PL="));
  Packet removed(2, Header::DATA, tsi, 7, 0);
  auto nonce = std::make_shared<PayloadNonce>(0, nullptr);
  ASSERT_TRUE(removed.insertPayload(nonce));
  // Removal gives the payload's 4 bytes back, so the length falls from 20 to 16; a payload that is
  // no longer in the packet is reported with false.
  EXPECT_TRUE(removed.removePayload(nonce));
  EXPECT_FALSE(removed.removePayload(nonce));
  EXPECT_EQ(16u, removed.lengthFromHeader());

  test::ScopedCaptureLog cap;
  // Printing depends on log switches shared by the process, so the plain forms are checked above,
  // before the first switch, and verb1 before verb2 adds the dump of the received bytes.
  Log::enableString("protocol.verb1", __FILE__, __LINE__);
  const std::string verb1 = printed(*in);
  EXPECT_EQ(std::string::npos, verb1.find("---- Payload"));  // none read yet
  ASSERT_TRUE(in->readPayloads());
  EXPECT_NE(std::string::npos, printed(*in).find("S=DECODED\n---- Payload : NONCE l=6"));
  EXPECT_EQ(std::string::npos, printed(*in).find("-------- Encoded: --------"));
  Log::enableString("protocol.verb2", __FILE__, __LINE__);
  const std::string verb2 = printed(*in);
  std::ostringstream dump;
  dump << BufPH(in->getIBufPtr(), in->getIBufLen(), 0);
  EXPECT_NE(std::string::npos, verb2.find("-------- Encoded: --------\n" + dump.str()));
  std::ostringstream holder;
  holder << PacketPH(*in) << PacketBodyPH(*in);
  EXPECT_EQ(verb2 + verb2, holder.str());
}

TEST(Packet, IntegrityNeedsReceivedBytes) {
  CryptoContext::Ptr ctx = CryptoContext::createNullCrypto();
  Packet outgoing(Header::DATA);
  EXPECT_FALSE(outgoing.verifySharedIntegrity(ctx));
  // The length 0x12 already counts the 2 zero bytes at the end, which are the room for the
  // integrity value. It has to be inserted last, over the finished header.
  Bytes wire = {0, 0, 0, 1, 0, 0, 0, 2, 0x16, 0x02, 0x00, 0x00, 0x00, 0x09, 0x00, 0x12, 0, 0};
  ASSERT_EQ(2, ctx->insertSharedIntegrity(CryptoContext::CRYPT_W_NULL_DATA, wire.data(), wire.size()));
  EXPECT_TRUE(received(wire)->verifySharedIntegrity(ctx));
  // Turns the fourth byte from 0x01 into 0x11, which leaves length and type intact, so the packet
  // still arrives and only the integrity check can notice.
  wire[3] ^= 0x10;
  EXPECT_FALSE(received(wire)->verifySharedIntegrity(ctx));
}

}  // namespace
}  // namespace trelk

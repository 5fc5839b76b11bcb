/*
 * Checks the packet helpers of the local connect on encoded bytes: payload builders, answer
 * verifiers, value readers and the sender check. Answers are built with notifyAnswer(),
 * encodeAnswer() or PskResponder, parsed again from their bytes, passed through a verifier and
 * then handed to the readers. The pre-shared-key tests share one client context and one handshake,
 * so the nonce sent in the request is the one the echo is judged against. Readers report a missing
 * or malformed value as an empty optional, and some of those cases also leave a log line that the
 * tests wait for.
 */
#include "comm/local_connection/lc_packet_util.h"

#include <gtest/gtest.h>

#include "comm/local_connection/buffer_owner.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "local_device.h"
#include "support/capture_log.h"

namespace trelk::test {
namespace {

// Packet::create takes a span of mutable bytes, so the const input is copied first. Each call
// parses anew, which lets a test verify the same bytes several times without one check affecting
// the next.
std::shared_ptr<Packet> received(const Bytes& bytes) {
  Bytes copy = bytes;
  return Packet::create(gsl::span<uint8_t>(copy.data(), copy.size()));
}

// An answer read as the client reads it, without a context.
std::shared_ptr<Packet> readAnswer(const Bytes& bytes) {
  std::shared_ptr<Packet> p = received(bytes);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed check is recorded and the packet is still returned.
  EXPECT_TRUE(LCPacketUtil::verifyUConnectResponse(p));
  return p;
}

// Sets the client part alone. Tests that play the device add DEVICE_PART to sp themselves.
TSI answerTsi() {
  TSI tsi;
  tsi.cp = CLIENT_PART;
  return tsi;
}

TEST(BufferOwner, OwnsACopyOfTheBytes) {
  Bytes source{1, 2, 3};
  BufferOwner owner(source.data(), source.size());
  // Overwriting the source after construction tells a copy from a view: the owner must still read
  // 1, not 9.
  source[0] = 9;
  ASSERT_EQ(3u, owner.size());
  EXPECT_NE(source.data(), owner.start());
  EXPECT_EQ(1, owner.start()[0]);
  // Null with length zero is valid input and must give a null start, not a pointer to an empty
  // allocation.
  BufferOwner empty(nullptr, 0);
  EXPECT_EQ(0u, empty.size());
  EXPECT_EQ(nullptr, empty.start());
}

TEST(LCPacketUtil, ProposedCapabilityPayloadCarriesTheOffer) {
  const auto payload = std::dynamic_pointer_cast<PayloadCapability>(LCPacketUtil::createProposedCapabilityPayload());
  ASSERT_TRUE(payload);
  PeerCapability c;
  ASSERT_TRUE(payload->getCapabilities(c));
  EXPECT_EQ(0, c.type());
  // 0x961 sets bits 0, 5, 6, 8 and 11. Bits and mask are equal, so the offer states and sets the
  // same capabilities.
  EXPECT_EQ(0x961u, c.bits());
  EXPECT_EQ(0x961u, c.mask());
  // Compares the whole list, so an additional code would fail as well as a missing one.
  EXPECT_EQ(std::vector<uint16_t>{8970}, c.codes());
}

TEST(LCPacketUtil, OptionalInputsLeaveTheirPayloadsOut) {
  // The fingerprint payload needs both the flag and a value; these two calls each withhold one of
  // them.
  EXPECT_FALSE(LCPacketUtil::createFingerprintPayload(false, testFingerprint()));
  EXPECT_FALSE(LCPacketUtil::createFingerprintPayload(true, boost::none));
  EXPECT_FALSE(LCPacketUtil::createCpIdPayload(boost::none));
  EXPECT_FALSE(LCPacketUtil::createKeyIdPayload(boost::none));
  const auto fp = std::dynamic_pointer_cast<PayloadFingerprint>(LCPacketUtil::createFingerprintPayload(true, testFingerprint()));
  ASSERT_TRUE(fp);
  EXPECT_EQ(1, fp->subtype());
  const auto fpBytes = testFingerprint();
  // Half of the 32-byte fingerprint travels. With testFingerprint() that is 0xF0 up to 0xFF, the
  // bytes at index 0 to 15.
  EXPECT_EQ(Bytes(fpBytes.begin(), fpBytes.begin() + 16), fp->data());
}

TEST(LCPacketUtil, IpxPayloadIsEmptyWithNoRendezvousAndAsync) {
  const auto ipx = LCPacketUtil::createIpxPayload();
  IPXdata data;
  const uint8_t* extra = nullptr;
  // Starts at 99 so that the later zero proves getIPX() wrote the length.
  size_t n = 99;
  ASSERT_TRUE(ipx->getIPX(&data, &extra, &n));
  EXPECT_EQ(0xA0, data.typeNAT());
  EXPECT_EQ(0u, n);
  EXPECT_EQ("0.0.0.0", data.Private().address().to_string());
  EXPECT_EQ(0, data.Global().port());
}

TEST(LCPacketUtil, NotificationsMapToErrors) {
  struct Case {
    uint32_t code;
    int error;  // -1: no result
  };
  // Code 1 maps to success, which is a result, while an unmapped code such as 0x8005 gives no
  // result. The two must stay apart, or an unknown code would pass for an accepted connect.
  const Case cases[] = {{1, 0},       {0x8004, 25}, {0x8008, 26}, {0x8009, 24}, {0x800F, 32},
                        {0x8010, 34}, {0x8011, 33}, {0x8005, -1}, {0x800E, -1}, {2, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto p = readAnswer(notifyAnswer(LCPacketUtil::U_CONNECT, 1, answerTsi(), c.code, Bytes(), std::nullopt));
    const auto result = LCPacketUtil::getNotification(*p);
    if (c.error < 0) {
      EXPECT_FALSE(result);
    } else if (c.error == 0) {
      ASSERT_TRUE(result);
      // The optional is tested first and the error code inside it here; a false error code means
      // success.
      EXPECT_FALSE(*result);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(trelkError(static_cast<TrelkErrc>(c.error)), *result);
    }
  }
}

TEST(LCPacketUtil, UnknownNotificationIsLogged) {
  ScopedCaptureLog log;
  const auto p = readAnswer(notifyAnswer(LCPacketUtil::U_CONNECT, 1, answerTsi(), 0x8005, Bytes(), std::nullopt));
  EXPECT_FALSE(LCPacketUtil::getNotification(*p));
  // 32773 is 0x8005 in decimal, the form in which the message prints the code.
  EXPECT_TRUE(log->waitFor("Unhandled Notification type in local connect 32773"));
}

TEST(LCPacketUtil, NotifiedServerPartIsFourBytesBigEndian) {
  ScopedCaptureLog log;
  const auto good = readAnswer(notifyAnswer(LCPacketUtil::U_CONNECT, 1, answerTsi(), 1, Bytes{0, 0, 1, 2}, std::nullopt));
  ASSERT_TRUE(LCPacketUtil::getNotificationTSI(*good));
  // The bytes 0, 0, 1, 2 read big-endian give 1 * 256 + 2 = 258.
  EXPECT_EQ(258u, *LCPacketUtil::getNotificationTSI(*good));
  // The first four bytes equal the good case, so this shows that a longer value is refused and not
  // cut to four bytes.
  const auto five = readAnswer(notifyAnswer(LCPacketUtil::U_CONNECT, 1, answerTsi(), 1, Bytes{0, 0, 1, 2, 3}, std::nullopt));
  EXPECT_FALSE(LCPacketUtil::getNotificationTSI(*five));
  EXPECT_TRUE(log->waitFor("Bad response"));
}

TEST(LCPacketUtil, MissingPayloadsAreLogged) {
  ScopedCaptureLog log;
  // A packet without payloads still passes the U_CONNECT verifier inside readAnswer(), so it is
  // left to the readers to notice what is missing.
  Packet bare(2, LCPacketUtil::U_CONNECT, answerTsi(), 0, 0);
  const auto p = readAnswer(encodeAnswer(bare, 1, nullptr));
  EXPECT_FALSE(LCPacketUtil::getNotification(*p));
  EXPECT_FALSE(LCPacketUtil::getNotificationTSI(*p));
  EXPECT_FALSE(LCPacketUtil::getCapability(*p));
  EXPECT_TRUE(log->waitFor("Could not parse the response."));
  EXPECT_TRUE(log->waitFor("Failed to read peer capabilities from packet"));
}

TEST(LCPacketUtil, VerifyCapabilitiesTable) {
  struct Case {
    const char* name;
    uint32_t bits;
    uint32_t mask;
    bool code;
    bool ok;
  };
  // The needed bits are 5, 6 and 8, together 0x160, and each must be set in both bits and mask.
  // 0x061 lacks bit 8, 0x941 lacks bit 5, and the mask 0x921 lacks bit 6. The second row passes
  // without bits 0 and 11, so those are not required.
  const Case cases[] = {
      {"offer", 0x961, 0x961, true, true},
      {"only the needed bits", 0x160, 0x160, true, true},
      {"bit 8 only in the mask", 0x061, 0x961, true, false},
      {"bit 5 missing", 0x941, 0x941, true, false},
      {"bit 6 set but not stated", 0x961, 0x921, true, false},
      {"no code 8970", 0x961, 0x961, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerCapability cap;
    cap.set(0, c.bits, c.mask);
    if (c.code) cap.addEncryptionCode(8970);
    else cap.addEncryptionCode(10);
    EXPECT_EQ(c.ok, LCPacketUtil::verifyCapabilities(cap));
  }
}

TEST(LCPacketUtil, VerifiersCheckTypeAndResponseFlag) {
  struct Case {
    Header::type_t type;
    uint8_t flags;
    bool uconnect;
    bool uverify;
  };
  // Flags 3 passes like flags 1, so the response bit is tested by itself and not by comparing the
  // whole byte. U_CONNECT_PSK passes neither verifier even with that bit set.
  const Case cases[] = {{LCPacketUtil::U_CONNECT, 1, true, false},
                        {LCPacketUtil::U_CONNECT, 0, false, false},
                        {LCPacketUtil::U_VERIFY_PSK, 1, false, true},
                        {LCPacketUtil::U_VERIFY_PSK, 3, false, true},
                        {LCPacketUtil::U_VERIFY_PSK, 0, false, false},
                        {LCPacketUtil::U_CONNECT_PSK, 1, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type) * 10 + c.flags);
    const Bytes bytes = notifyAnswer(c.type, c.flags, answerTsi(), 1, Bytes(), std::nullopt);
    EXPECT_EQ(c.uconnect, LCPacketUtil::verifyUConnectResponse(received(bytes)));
    EXPECT_EQ(c.uverify, LCPacketUtil::verifyUVerifyPskResponse(received(bytes)));
  }
  EXPECT_FALSE(LCPacketUtil::verifyUConnectResponse(nullptr));
  EXPECT_FALSE(LCPacketUtil::verifyUVerifyPskResponse(nullptr));
  EXPECT_FALSE(LCPacketUtil::verifyUConnectPskResponse(nullptr, CryptoContext::create()));
}

// The client's side of the answer of a U_CONNECT_PSK, against a device built from the
// responder's operations.
class PskAnswer : public ::testing::Test {
 protected:
  // The client side passes true and PskResponder passes false, with the same name and key. Both
  // ends need equal inputs here for each other's integrity tail to verify.
  PskAnswer() : client_(CryptoContext::create()) {
    EXPECT_TRUE(client_->initUtrelkSharedKey(true, DEVICE_NAME, testPsk().key));
  }

  // The nonce comes from handshake_, which must outlive the exchange: the echo in the answer is
  // later checked against this same object.
  Bytes request() {
    std::shared_ptr<Packet> p = LCPacketUtil::createRequest(LCPacketUtil::U_CONNECT_PSK, answerTsi());
    (void)p->insertPayload(LCPacketUtil::createNoncePayload(handshake_.initiatorNonce));
    (void)p->insertPayload(LCPacketUtil::createEmptyCryptoPayload(client_));
    auto bytes = LCPacketUtil::encode(*p, client_);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : Bytes();
  }

  boost::shared_ptr<CryptoContext> client_;
  SharedKeyHandshake handshake_;
};

TEST_F(PskAnswer, ReadersFindTheDeviceValuesAndTheEcho) {
  PskResponder device;
  // Called directly, without a socket. PskResponder returns nothing when the request's tail,
  // payloads or nonce do not check out, so a filled answer also proves that the request is well
  // formed.
  const Bytes answer = device.answerConnect(Received{Clock::now(), request()});
  ASSERT_FALSE(answer.empty());
  const auto p = received(answer);
  ASSERT_TRUE(LCPacketUtil::verifyUConnectPskResponse(p, client_));
  const auto nonce = LCPacketUtil::getResponderNonce(*p);
  const auto random = LCPacketUtil::getEncryptedResponderRandom(*p);
  const auto echo = LCPacketUtil::getEncryptedInitiatorNonce(*p);
  ASSERT_TRUE(nonce && random && echo);
  EXPECT_TRUE(handshake_.validateChallengeInInitiator(*echo));
  // The packet holds two nonces, one at top level and one inside CRYPTO. Different values show
  // that each reader picks its own.
  EXPECT_NE(*nonce, *echo);
  ASSERT_TRUE(LCPacketUtil::getCapability(*p));
  EXPECT_TRUE(LCPacketUtil::verifyCapabilities(*LCPacketUtil::getCapability(*p)));

  // Without the key, or with the tail damaged, the answer does not verify.
  EXPECT_FALSE(LCPacketUtil::verifyUConnectPskResponse(received(answer), CryptoContext::create()));
  Bytes damaged = answer;
  // The last byte belongs to the integrity tail, and one flipped bit there is enough for refusal.
  damaged.back() ^= 0x01;
  EXPECT_FALSE(LCPacketUtil::verifyUConnectPskResponse(received(damaged), client_));
  EXPECT_FALSE(LCPacketUtil::verifyUConnectPskResponse(received(answer), nullptr));
}

TEST_F(PskAnswer, EchoDifferingInItsLastByteFailsTheChallenge) {
  PskResponder device;
  // The responder flips a bit in byte 31 of the echo before encoding, so the tail covers the wrong
  // value and the packet verifies. The challenge check alone catches it, which needs all 32 bytes
  // compared.
  device.fault = PskResponder::Fault::WRONG_ECHO;
  const auto p = received(device.answerConnect(Received{Clock::now(), request()}));
  ASSERT_TRUE(LCPacketUtil::verifyUConnectPskResponse(p, client_));
  const auto echo = LCPacketUtil::getEncryptedInitiatorNonce(*p);
  ASSERT_TRUE(echo);
  EXPECT_FALSE(handshake_.validateChallengeInInitiator(*echo));
}

TEST_F(PskAnswer, EchoedNonceBeforeTheTopLevelOneIsNotTheDevicesNonce) {
  // The CRYPTO payload (holding the echo) comes first, the device's NONCE after it.
  SharedKeyHandshake device;
  auto deviceContext = CryptoContext::create();
  ASSERT_TRUE(deviceContext->initUtrelkSharedKey(false, DEVICE_NAME, testPsk().key));
  TSI tsi = answerTsi();
  tsi.sp = DEVICE_PART;
  Packet out(2, LCPacketUtil::U_CONNECT_PSK, tsi, 0, 0);
  ASSERT_TRUE(out.insertPayload(LCPacketUtil::createVerifyCryptoPayload(deviceContext, device.responderRandom,
                                                                        handshake_.initiatorNonce)));
  // The tail is made with the device's context, so the packet passes verification and the test
  // reaches the readers.
  const auto p = received(encodeAnswer(out, 1, deviceContext));
  ASSERT_TRUE(LCPacketUtil::verifyUConnectPskResponse(p, client_));
  // Only the echo exists: it must not be taken as the device's nonce.
  EXPECT_FALSE(LCPacketUtil::getResponderNonce(*p));
  EXPECT_TRUE(LCPacketUtil::getEncryptedInitiatorNonce(*p));
}

TEST(LCPacketUtil, ShortValuesGiveNothing) {
  Packet out(2, LCPacketUtil::U_CONNECT, answerTsi(), 0, 0);
  // One byte short of the 32 a nonce needs. The payload itself encodes and parses, so the length
  // check lies in the reader.
  const Bytes shortNonce(31, 7);
  ASSERT_TRUE(out.insertPayload(LCPacketUtil::createNoncePayload(shortNonce)));
  const auto p = readAnswer(encodeAnswer(out, 1, nullptr));
  EXPECT_FALSE(LCPacketUtil::getResponderNonce(*p));
  EXPECT_FALSE(LCPacketUtil::getEncryptedResponderRandom(*p));
  EXPECT_FALSE(LCPacketUtil::getEncryptedInitiatorNonce(*p));
}

TEST(LCPacketUtil, AbortPacketIsAnUnprotectedRefusal) {
  TSI tsi = answerTsi();
  tsi.sp = DEVICE_PART;
  const auto packet = LCPacketUtil::createAbortPacket(tsi);
  // A null context leaves out the integrity tail, so the packet ends with its payload.
  const auto bytes = LCPacketUtil::encode(*packet, nullptr);
  ASSERT_TRUE(bytes);
  // The length 0x18 is 24: 16 header bytes plus the 8 of the NOTIFY, whose own length field says
  // 8. The flags byte sits at offset 11 and holds 2, so the response bit is clear.
  const Bytes expected{0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,  // TSI client, server
                       0x87, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x18,  // type, version, -, flags, seq, length
                       0x34, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x0E};  // NOTIFY 0x800E, no data
  EXPECT_EQ(expected, *bytes);
}

TEST(LCPacketUtil, SenderMustBeTheDevice) {
  using boost::asio::ip::make_address;
  using udp = boost::asio::ip::udp;
  const udp::endpoint device(make_address("127.0.0.1"), 6000);
  EXPECT_TRUE(LCPacketUtil::isFromDevice(device, device));
  // An IPv4-mapped IPv6 address counts as its IPv4 form, as a dual-stack socket reports such
  // senders. The port must match too, and ::1 is no mapped address, so it differs from 127.0.0.1.
  EXPECT_TRUE(LCPacketUtil::isFromDevice(udp::endpoint(make_address("::ffff:127.0.0.1"), 6000), device));
  EXPECT_FALSE(LCPacketUtil::isFromDevice(udp::endpoint(make_address("127.0.0.1"), 6001), device));
  EXPECT_FALSE(LCPacketUtil::isFromDevice(udp::endpoint(make_address("127.0.0.2"), 6000), device));
  EXPECT_FALSE(LCPacketUtil::isFromDevice(udp::endpoint(make_address("::1"), 6000), device));
}

}  // namespace
}  // namespace trelk::test

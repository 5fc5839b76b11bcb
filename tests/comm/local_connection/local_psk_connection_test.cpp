#include "comm/local_connection/local_psk_connection.h"

#include <gtest/gtest.h>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/crypto_helper.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_typed_buf.h"
#include "framework/net/udp_socket.h"
#include "local_device.h"
#include "support/capture_log.h"

namespace trelk::test {
namespace {

using namespace std::chrono_literals;
typedef Reports<LocalPskConnection::result_t> PReports;

bool isAbortMessage(const Received& r) {
  const auto p = r.packet();
  return p->isHeaderValid() && p->type() == LCPacketUtil::U_CONNECT_PSK && p->isException();
}

// A device that runs the handshake; per request it may answer otherwise (a script entry returns
// the answers, or nothing to fall back to the handshake).
struct ScriptedDevice {
  PskResponder responder;
  std::function<std::optional<std::vector<Bytes>>(const Received&, size_t)> script;
  // Last, so its thread has stopped before the answers it runs go.
  TestDevice device;

  // Installs the answers; the settings above are taken from then on.
  void arm() {
    device.setResponder([this](const Received& r, size_t index) {
      if (script) {
        if (auto answers = script(r, index)) return *answers;
      }
      const auto p = r.packet();
      if (isAbortMessage(r)) return std::vector<Bytes>();
      Bytes answer;
      if (p->type() == LCPacketUtil::U_CONNECT_PSK) answer = responder.answerConnect(r);
      if (p->type() == LCPacketUtil::U_VERIFY_PSK) answer = responder.answerVerify(r);
      return answer.empty() ? std::vector<Bytes>() : std::vector<Bytes>{answer};
    });
  }
};

class PskConnection : public LocalTest {
 protected:
  std::unique_ptr<LocalPskConnection> start(LocalConnectionOptions options, std::initializer_list<uint8_t> keys = {6, 5}) {
    d_.arm();
    return std::make_unique<LocalPskConnection>(options, discoveredDevice(d_.device.endpoint(), keys),
                                                reports_.callback());
  }
  ScriptedDevice d_;
  PReports reports_;
};

TEST_F(PskConnection, CapturedRequestCarriesItsPayloadsInOrderWithATail) {
  for (bool fp : {true, false}) {
    SCOPED_TRACE(fp);
    TestDevice device;
    PReports reports;
    {
      LocalPskConnection c(connectOptions(true, 5000ms, 3),
                           discoveredDevice(device.endpoint(), fp ? std::initializer_list<uint8_t>{5, 6}
                                                                  : std::initializer_list<uint8_t>{6}),
                           reports.callback());
      ASSERT_TRUE(device.waitForCount(1));
    }
    const Received r = device.received()[0];
    const Bytes header(r.bytes.begin(), r.bytes.begin() + 14);
    const Bytes expected{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0,  // TSI: client part, server part 0
                         0x87, 0x02, 0x00, 0x00, 0x00, 0x00};  // U_CONNECT_PSK, version 2, flags 0, sequence 0
    EXPECT_EQ(expected, header);
    PskResponder check;
    const auto p = r.packet();
    ASSERT_TRUE(p->verifySharedIntegrity(check.handshakeContext()));
    ASSERT_TRUE(p->readPayloads(check.handshakeContext()));
    ASSERT_TRUE(p->isValid());
    std::vector<uint8_t> types;
    for (const auto& payload : p->payloads()) types.push_back(payload->type());
    const std::vector<uint8_t> withFp{0x52, 0x3F, 0x4B, 0x3B, 0x32, 0x36};
    const std::vector<uint8_t> withoutFp{0x52, 0x3F, 0x3B, 0x32, 0x36};
    EXPECT_EQ(fp ? withFp : withoutFp, types);
    const auto keyId = std::dynamic_pointer_cast<PayloadKeyId>(p->payloads()[0]);
    ASSERT_TRUE(keyId);
    const auto psk = testPsk();
    EXPECT_EQ(Bytes(psk.keyId.begin(), psk.keyId.end()), Bytes(keyId->bytes().begin(), keyId->bytes().end()));
    PeerCapability offer;
    ASSERT_TRUE(p->payloads()[fp ? 3 : 2]->getCapabilities(offer));
    EXPECT_EQ(0, offer.type());
    EXPECT_EQ(0x961u, offer.bits());
    EXPECT_EQ(0x961u, offer.mask());
    EXPECT_EQ(std::vector<uint16_t>{8970}, offer.codes());
    ASSERT_TRUE(LCPacketUtil::getResponderNonce(*p));
    const auto crypto = std::dynamic_pointer_cast<PayloadCrypto>(p->payloads().back());
    ASSERT_TRUE(crypto);
    CryptoContext::code_t code{};
    ASSERT_TRUE(crypto->getCode(&code));
    EXPECT_EQ(8970u, code);
    ASSERT_TRUE(crypto->getData());
    EXPECT_TRUE(crypto->getData()->empty());
    EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports.firstError());
  }
}

TEST_F(PskConnection, HandshakeGivesKeysThatInteroperateWithTheDevice) {
  auto c = start(connectOptions(true, 1000ms, 3));
  ASSERT_TRUE(reports_.waitForCount(1));
  auto result = reports_.first();
  ASSERT_EQ(1u, result.index()) << std::get<0>(result).message();
  const LocalPskResult& r = std::get<1>(result);
  EXPECT_EQ(CLIENT_PART, r.tsi.cp);
  EXPECT_EQ(DEVICE_PART, r.tsi.sp);
  EXPECT_EQ(d_.device.endpoint(), r.endpoint);
  EXPECT_EQ(0x961u, r.capability.bits());
  EXPECT_TRUE(r.info.hasInfo(6));
  ASSERT_TRUE(r.socket);
  ASSERT_TRUE(r.crypto);
  EXPECT_EQ(8970u, r.crypto->dataCode);

  // Two requests: U_CONNECT_PSK, then at once U_VERIFY_PSK with the device's whole TSI.
  const auto requests = d_.device.received();
  ASSERT_EQ(2u, requests.size());
  EXPECT_LT(requests[1].at - requests[0].at, 500ms);
  const auto verify = requests[1].packet();
  EXPECT_EQ(LCPacketUtil::U_VERIFY_PSK, verify->type());
  EXPECT_EQ(DEVICE_PART, verify->tsiSP());
  EXPECT_EQ(CLIENT_PART, verify->tsiCP());

  const auto device = d_.responder.dataContext();
  ASSERT_TRUE(device);
  EXPECT_NE(d_.responder.handshakeContext().get(), device.get());
  const Bytes text{'p', 'i', 'n', 'g'};
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient);
    const auto& sender = fromClient ? r.crypto : device;
    const auto& receiver = fromClient ? device : r.crypto;
    Packet packet(2, Header::DATA, r.tsi, 5, 0);
    ASSERT_TRUE(packet.insertPayload(std::make_shared<PayloadCrypto>(
        sender->dataCode, sender, std::make_shared<IBufferOwner>(text.data(), text.size()))));
    const auto bytes = LCPacketUtil::encode(packet, sender);
    ASSERT_TRUE(bytes);
    Bytes wire = *bytes;
    Packet in(gsl::span<uint8_t>(wire.data(), wire.size()), Endpoint());
    ASSERT_TRUE(in.verifySharedIntegrity(receiver));
    ASSERT_TRUE(in.readPayloads(receiver));
    const auto crypto = in.payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    ASSERT_TRUE(crypto && crypto->getData());
    EXPECT_EQ(text, *crypto->getData());
  }
  expectNoSecondReport(reports_);
  c->abort();
  expectNoSecondReport(reports_);
  // Neither another request nor an abort message after the result.
  EXPECT_EQ(2u, d_.device.count());
}

TEST_F(PskConnection, AFramingOverTheResultExchangesWithTheDevice) {
  // After the handshake the device answers DATA requests with "re:" and the request's bytes, on
  // the request's tag and sequence, under its own data keys.
  auto deviceData = std::make_shared<std::shared_ptr<CryptoHelper>>();  // the device thread's alone
  d_.script = [this, deviceData](const Received& r, size_t) -> std::optional<std::vector<Bytes>> {
    const auto in = r.packet();
    if (in->type() != Header::DATA) return std::nullopt;
    if (!*deviceData) {
      const auto keys = d_.responder.dataContext();
      if (!keys) return std::vector<Bytes>();
      *deviceData = CryptoHelper::createHelper(keys, in->tsi(), 2);
    }
    CryptoHelper& data = **deviceData;
    if (!data.decryptOne(in)) return std::vector<Bytes>();
    const auto crypto = in->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
    if (!crypto || !crypto->getData() || in->tag() != 0) return std::vector<Bytes>();
    Bytes reply{'r', 'e', ':'};
    reply.insert(reply.end(), crypto->getData()->begin(), crypto->getData()->end());
    std::vector<std::shared_ptr<Payload>> none;
    const uint16_t sequence = in->sequence();
    uint16_t used = 0;
    const auto out = data.encryptPacket(reply.data(), reply.size(), 0, none, &sequence, 0, used);
    if (!out || !out->getOBuffer()) return std::vector<Bytes>();
    return std::vector<Bytes>{Bytes(out->getOBuffer()->start(), out->getOBuffer()->end())};
  };
  auto c = start(connectOptions(true, 1000ms, 3));
  ASSERT_TRUE(reports_.waitForCount(1));
  auto result = reports_.first();
  ASSERT_EQ(1u, result.index()) << std::get<0>(result).message();
  const LocalPskResult& r = std::get<1>(result);

  auto framing = PacketFraming::create("local", true, CryptoHelper::createHelper(r.crypto, r.tsi, 2),
                                       TransceiverUDP::create("local", true, r.endpoint), nullptr, nullptr);
  ASSERT_TRUE(waitUntil([&] { return framing->state() == PacketFraming::State::DATA; }, 5000));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_LAN, framing->framingType());
  for (const std::string text : {"ping", "a second request"}) {
    SCOPED_TRACE(text);
    uint8_t buffer[1500];
    std::copy(text.begin(), text.end(), buffer);
    size_t received = 0;
    EXPECT_EQ(Framing::SUCCESS, framing->sendRecv(buffer, sizeof buffer, text.size(), received, 5000, 300));
    EXPECT_EQ("re:" + text, std::string(buffer, buffer + received));
  }
  (void)framing->framingClose();
}

// How a negative case answers, and what the attempt must end with.
struct Negative {
  const char* name;
  PskResponder::Fault fault;
  std::function<std::optional<std::vector<Bytes>>(const Received&, size_t)> script;
  uint32_t verifyCode;
  int error;           // 0: success
  bool abortMessage;   // the client told the device it gives up
};

std::optional<std::vector<Bytes>> refusal(Header::type_t type, const Received& r, uint32_t code) {
  return std::vector<Bytes>{notifyAnswer(type, Header::FLAG_EXCEPTION | Header::FLAG_RESPONSE, r.packet()->tsi(),
                                         code, Bytes(), std::nullopt)};
}

TEST_F(PskConnection, NegativeTable) {
  const auto none = PskResponder::Fault::NONE;
  const Negative cases[] = {
      {"wrong echo", PskResponder::Fault::WRONG_ECHO, nullptr, 1, 30, false},
      {"bit 8 only in the mask", PskResponder::Fault::CAPABILITY_BIT8_MASK_ONLY, nullptr, 1, 35, true},
      {"no code 8970", PskResponder::Fault::CAPABILITY_NO_CODE, nullptr, 1, 35, true},
      {"refusal 0x8011 in phase 0",
       none,
       [](const Received& r, size_t) { return refusal(LCPacketUtil::U_CONNECT_PSK, r, 0x8011); },
       1, 33, false},
      {"NOTIFY 0x800F on U_VERIFY_PSK", none, nullptr, 0x800F, 32, false},
      {"late phase-0 answer in phase 1",
       none,
       nullptr, 1, 0, false},
      {"U_VERIFY_PSK refusal in phase 0",
       none,
       [](const Received& r, size_t index) -> std::optional<std::vector<Bytes>> {
         if (index == 0) return refusal(LCPacketUtil::U_VERIFY_PSK, r, 0x8011);
         return std::nullopt;
       },
       1, 0, false},
  };
  for (const Negative& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice d;
    d.responder.fault = c.fault;
    d.responder.verifyCode = c.verifyCode;
    d.script = c.script;
    if (std::string(c.name) == "late phase-0 answer in phase 1") {
      // The verify request gets a repeated U_CONNECT_PSK answer first; it must be ignored.
      d.script = [&d](const Received& r, size_t) -> std::optional<std::vector<Bytes>> {
        if (r.packet()->type() != LCPacketUtil::U_VERIFY_PSK) return std::nullopt;
        PskResponder again;
        Received fake = d.device.received()[0];
        Bytes late = again.answerConnect(fake);
        return std::vector<Bytes>{late, d.responder.answerVerify(r)};
      };
    }
    d.arm();
    PReports reports;
    LocalPskConnection conn(connectOptions(true, 200ms, 3), discoveredDevice(d.device.endpoint(), {6}),
                            reports.callback());
    EXPECT_EQ(c.error == 0 ? boost::system::error_code() : trelkError(static_cast<TrelkErrc>(c.error)), reports.firstError());
    expectNoSecondReport(reports, 100);
    std::vector<Received> aborts;
    for (const Received& r : d.device.received()) {
      if (isAbortMessage(r)) aborts.push_back(r);
    }
    if (!c.abortMessage) {
      EXPECT_TRUE(aborts.empty());
      continue;
    }
    ASSERT_EQ(1u, aborts.size());
    const Bytes expected{0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0,           // client part only
                         0x87, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x18,  // exception flag, 24 bytes: no tail
                         0x34, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x0E};  // NOTIFY 0x800E
    EXPECT_EQ(expected, aborts[0].bytes);
  }
}

TEST_F(PskConnection, WrongTailIsIgnoredAndResendsStayOnTime) {
  d_.responder.fault = PskResponder::Fault::WRONG_TAIL;
  const auto begin = Clock::now();
  auto c = start(connectOptions(true, 300ms, 3));
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
  const auto requests = d_.device.received();
  ASSERT_EQ(3u, requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(300.0 * i,
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - begin).count()),
                100.0);
  }
  EXPECT_NEAR(900.0,
              static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(reports_.firstAt() - begin).count()),
              100.0);
}

TEST_F(PskConnection, TsiMismatchIsLoggedAndStaysInPhase0) {
  ScopedCaptureLog log;
  d_.responder.fault = PskResponder::Fault::TSI_MISMATCH;
  auto c = start(connectOptions(true, 200ms, 3));
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
  EXPECT_TRUE(log->waitFor("tsi received in U_CONNECT_PSK packet does not match tsi provided"));
  const auto requests = d_.device.received();
  ASSERT_EQ(3u, requests.size());
  for (const Received& r : requests) EXPECT_EQ(LCPacketUtil::U_CONNECT_PSK, r.packet()->type());
}

TEST_F(PskConnection, NoKeyFailsWithNothingSent) {
  auto c = start(connectOptions(false, 100ms, 3));
  EXPECT_EQ(trelkError(TrelkErrc::kCryptoNoKey), reports_.firstError());
  EXPECT_FALSE(d_.device.waitForCount(1, 300));
}

TEST_F(PskConnection, NoTsiFailsWithNothingSent) {
  LocalConnectionOptions options = connectOptions(true, 100ms, 3);
  options.tsi = boost::none;
  auto c = start(options);
  EXPECT_EQ(trelkError(TrelkErrc::kMissingClientPeerTsi), reports_.firstError());
  EXPECT_FALSE(d_.device.waitForCount(1, 300));
}

TEST_F(PskConnection, ValidAnswerFromAnotherPortIsIgnored) {
  d_.device.answerFromOtherPort(true);
  auto c = start(connectOptions(true, 200ms, 2));
  EXPECT_EQ(trelkError(TrelkErrc::kMaxRetransmissions), reports_.firstError());
  EXPECT_EQ(2u, d_.device.count());
}

TEST_F(PskConnection, AbortInPhase1SendsTheDevicesFullTsiThenCanceled) {
  d_.script = [](const Received& r, size_t) -> std::optional<std::vector<Bytes>> {
    if (r.packet()->type() == LCPacketUtil::U_VERIFY_PSK) return std::vector<Bytes>();
    return std::nullopt;
  };
  auto c = start(connectOptions(true, 1000ms, 3));
  ASSERT_TRUE(d_.device.waitForCount(2));
  c->abort();
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  ASSERT_TRUE(d_.device.waitForCount(3));
  const Received last = d_.device.received()[2];
  ASSERT_TRUE(isAbortMessage(last));
  const auto p = last.packet();
  EXPECT_EQ(CLIENT_PART, p->tsiCP());
  EXPECT_EQ(DEVICE_PART, p->tsiSP());
  ASSERT_TRUE(p->readPayloads());
  EXPECT_FALSE(LCPacketUtil::getNotification(*p));  // 0x800E: the client's own code
  expectNoSecondReport(reports_);
}

TEST_F(PskConnection, DestroyingTheFrontAborts) {
  d_.script = [](const Received&, size_t) { return std::optional<std::vector<Bytes>>(std::vector<Bytes>()); };
  auto c = start(connectOptions(true, 1000ms, 3));
  ASSERT_TRUE(d_.device.waitForCount(1));
  c.reset();
  EXPECT_EQ(trelkError(TrelkErrc::kCanceled), reports_.firstError());
  ASSERT_TRUE(d_.device.waitForCount(2));
  EXPECT_TRUE(isAbortMessage(d_.device.received()[1]));
}

}  // namespace
}  // namespace trelk::test

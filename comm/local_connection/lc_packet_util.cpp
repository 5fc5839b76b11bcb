#include "comm/local_connection/lc_packet_util.h"

#include <algorithm>

#include "base/log.h"
#include "comm/local_connection/buffer_owner.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "util/big_endian.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

constexpr uint32_t ATTACH_OK = 1;
constexpr uint8_t PROPOSED_TYPE = 0;
constexpr uint32_t PROPOSED_BITS = (1u << PeerCapability::DIRECT) | (1u << PeerCapability::TAG) |
                                   (1u << PeerCapability::FRC) | (1u << PeerCapability::ASYNC) |
                                   (1u << PeerCapability::FP);
static_assert(PROPOSED_BITS == 0x961, "proposed capability bits");

// Exactly 32 bytes of a NONCE-like payload (NONCE, RANDOM), else empty.
boost::optional<LCPacketUtil::bytes32_t> bytes32Of(const std::shared_ptr<PayloadNonce>& payload) {
  if (!payload || !payload->isValid()) return boost::none;
  const auto& bytes = payload->bytes();
  if (bytes.size() != 32) return boost::none;
  LCPacketUtil::bytes32_t out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::shared_ptr<PayloadCrypto> firstCrypto(const Packet& packet) {
  for (const std::shared_ptr<Payload>& p : packet.payloads()) {
    if (p->type() == Payload::CRYPTO) return std::dynamic_pointer_cast<PayloadCrypto>(p);
  }
  return nullptr;
}

template <typename T>
std::shared_ptr<T> firstInner(const Packet& packet, Payload::type_t type) {
  const std::shared_ptr<PayloadCrypto> crypto = firstCrypto(packet);
  if (!crypto) return nullptr;
  int count = 0;
  return std::dynamic_pointer_cast<T>(crypto->getPayload(type, 0, &count));
}

// Payloads read once, and every one of them sound.
bool readAll(const std::shared_ptr<Packet>& packet, const LCPacketUtil::ContextPtr& context) {
  if (packet->countPayloads() != 0) return false;
  return packet->readPayloads(context) && packet->isValid();
}

// The first NOTIFY payload's code and data; false, with an error line when there is none.
bool firstNotification(const Packet& packet, uint32_t& code, size_t& length, const uint8_t*& data) {
  const std::shared_ptr<PayloadNotify> notify = packet.payloads().getPayloadTyped<PayloadNotify>(Payload::NOTIFY);
  if (!notify) {
    TLOG_ERROR << "Could not parse the response.";
    return false;
  }
  return notify->isValid() && notify->getNotification(&code, &length, &data);
}

bool isAnswer(const std::shared_ptr<Packet>& packet, Header::type_t type) {
  return packet && packet->isHeaderValid() && packet->type() == type && packet->isResponse();
}

}  // namespace

PeerCapability LCPacketUtil::proposedCapability() {
  PeerCapability capability;
  capability.set(PROPOSED_TYPE, PROPOSED_BITS, PROPOSED_BITS);
  capability.addEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  return capability;
}

LCPacketUtil::PayloadPtr LCPacketUtil::createIpxPayload() {
  IPXdata ipx;
  ipx.setNoRendezvous();
  ipx.setAsync();
  return std::make_shared<PayloadIPX>(ipx, nullptr, 0);
}

LCPacketUtil::PayloadPtr LCPacketUtil::createCpIdPayload(const boost::optional<std::string>& clientId) {
  if (!clientId) return nullptr;
  return std::make_shared<PayloadCPId>(PayloadCPId::MAIL, *clientId);
}

LCPacketUtil::PayloadPtr LCPacketUtil::createNoncePayload(gsl::span<const uint8_t> bytes) {
  return std::make_shared<PayloadNonce>(bytes.size(), bytes.data());
}

LCPacketUtil::PayloadPtr LCPacketUtil::createNotifyPayload(uint32_t code) {
  return std::make_shared<PayloadNotify>(code, 0, nullptr);
}

LCPacketUtil::PayloadPtr LCPacketUtil::createFingerprintPayload(bool include,
                                                                const boost::optional<bytes32_t>& fingerprint) {
  if (!include || !fingerprint) return nullptr;
  return std::make_shared<PayloadFingerprint>(*fingerprint);
}

LCPacketUtil::PayloadPtr LCPacketUtil::createKeyIdPayload(const boost::optional<std::array<uint8_t, 16>>& keyId) {
  if (!keyId) return nullptr;
  return std::make_shared<PayloadKeyId>(keyId->size(), keyId->data());
}

LCPacketUtil::PayloadPtr LCPacketUtil::createProposedCapabilityPayload() {
  auto payload = std::make_shared<PayloadCapability>();
  payload->setCapability(proposedCapability());
  return payload;
}

LCPacketUtil::PayloadPtr LCPacketUtil::createVerifyCryptoPayload(const ContextPtr& context, const bytes32_t& random,
                                                                 const bytes32_t& nonce) {
  const CryptoContext::code_t code = context ? context->dataCode : static_cast<CryptoContext::code_t>(0);
  auto crypto = std::make_shared<PayloadCrypto>(code, context);
  (void)crypto->insertPayload(std::make_shared<PayloadRandom>(random.size(), random.data()));
  (void)crypto->insertPayload(std::make_shared<PayloadNonce>(nonce.size(), nonce.data()));
  return crypto;
}

LCPacketUtil::PayloadPtr LCPacketUtil::createEmptyCryptoPayload(const ContextPtr& context) {
  const CryptoContext::code_t code = context ? context->dataCode : static_cast<CryptoContext::code_t>(0);
  return std::make_shared<PayloadCrypto>(code, context, std::make_shared<BufferOwner>(nullptr, 0));
}

boost::optional<boost::system::error_code> LCPacketUtil::getNotification(const Packet& packet) {
  uint32_t code = 0;
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (!firstNotification(packet, code, length, data)) return boost::none;
  switch (code) {
    case ATTACH_OK: return boost::system::error_code();
    case PayloadNotify::ERROR_CP_ACCESS: return trelkError(TrelkErrc::kAccessDenied);
    case PayloadNotify::ERROR_ENCR_MISMATCH: return trelkError(TrelkErrc::kEncryptionMismatch);
    case PayloadNotify::ERROR_BUSY_MICRO: return trelkError(TrelkErrc::kMicroserverBusy);
    case NOTIFY_BAD_KEY_ID: return trelkError(TrelkErrc::kBadKeyId);
    case NOTIFY_CLIENT_CAPABILITIES: return trelkError(TrelkErrc::kClientCapabilitiesMissing);
    case NOTIFY_BAD_KEY: return trelkError(TrelkErrc::kBadKey);
    default: break;
  }
  TLOG_ERROR << "Unhandled Notification type in local connect " << code;
  return boost::none;
}

boost::optional<PeerCapability> LCPacketUtil::getCapability(const Packet& packet) {
  const std::shared_ptr<PayloadCapability> payload =
      packet.payloads().getPayloadTyped<PayloadCapability>(Payload::CAPABILITY);
  if (!payload) {
    TLOG_ERROR << "Failed to read peer capabilities from packet";
    return boost::none;
  }
  PeerCapability capability;
  if (!payload->isValid() || !payload->getCapabilities(capability)) return boost::none;
  return capability;
}

boost::optional<uint32_t> LCPacketUtil::getNotificationTSI(const Packet& packet) {
  uint32_t code = 0;
  size_t length = 0;
  const uint8_t* data = nullptr;
  if (!firstNotification(packet, code, length, data)) return boost::none;
  if (length != 4 || data == nullptr) {
    TLOG_ERROR << "Bad response";
    return boost::none;
  }
  return loadBe32(data);
}

boost::optional<LCPacketUtil::bytes32_t> LCPacketUtil::getResponderNonce(const Packet& packet) {
  for (const std::shared_ptr<Payload>& p : packet.payloads()) {
    if (p->type() == Payload::NONCE) return bytes32Of(std::dynamic_pointer_cast<PayloadNonce>(p));
  }
  return boost::none;
}

boost::optional<LCPacketUtil::bytes32_t> LCPacketUtil::getEncryptedResponderRandom(const Packet& packet) {
  return bytes32Of(firstInner<PayloadRandom>(packet, Payload::RANDOM));
}

boost::optional<LCPacketUtil::bytes32_t> LCPacketUtil::getEncryptedInitiatorNonce(const Packet& packet) {
  return bytes32Of(firstInner<PayloadNonce>(packet, Payload::NONCE));
}

bool LCPacketUtil::verifyUConnectResponse(const std::shared_ptr<Packet>& packet) {
  return isAnswer(packet, U_CONNECT) && readAll(packet, nullptr);
}

bool LCPacketUtil::verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet, const ContextPtr& context) {
  return isAnswer(packet, U_CONNECT_PSK) && context && packet->verifySharedIntegrity(context) &&
         readAll(packet, context);
}

bool LCPacketUtil::verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet) {
  return isAnswer(packet, U_VERIFY_PSK) && readAll(packet, nullptr);
}

bool LCPacketUtil::verifyCapabilities(const PeerCapability& capability) {
  return capability.hasEncryptionCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256) &&
         capability.hasCapability(PeerCapability::TAG) && capability.hasCapability(PeerCapability::FRC) &&
         capability.hasCapability(PeerCapability::ASYNC);
}

std::shared_ptr<Packet> LCPacketUtil::createRequest(Header::type_t type, const TSI& tsi) {
  return std::make_shared<Packet>(VERSION, type, tsi, 0, 0);
}

std::shared_ptr<std::vector<uint8_t>> LCPacketUtil::encode(Packet& packet, const ContextPtr& context) {
  if (!packet.encode()) return nullptr;
  OBufferOwner* out = packet.getOBuffer();
  if (!out || out->used() != out->size()) return nullptr;
  if (context && context->insertSharedIntegrity(context->dataCode, out->start(), out->size()) < 0) {
    return nullptr;
  }
  return std::make_shared<std::vector<uint8_t>>(out->start(), out->end());
}

std::shared_ptr<Packet> LCPacketUtil::createAbortPacket(const TSI& tsi) {
  std::shared_ptr<Packet> packet = createRequest(U_CONNECT_PSK, tsi);
  packet->setException();
  (void)packet->insertPayload(createNotifyPayload(NOTIFY_CLIENT_ABORT));
  return packet;
}

bool LCPacketUtil::isFromDevice(const boost::asio::ip::udp::endpoint& sender,
                                const boost::asio::ip::udp::endpoint& device) {
  if (sender.port() != device.port()) return false;
  const auto plain = [](const boost::asio::ip::address& a) -> boost::asio::ip::address {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
  };
  return plain(sender.address()) == plain(device.address());
}

}  // namespace trelk

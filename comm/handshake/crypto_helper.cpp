#include "comm/handshake/crypto_helper.h"

#include "base/log.h"
#include "comm/handshake/facade_context.h"
#include "comm/packet/payload_crypto.h"
#include "util/big_endian.h"
#include "util/trelk_buf_ph.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {

namespace {

// Most bytes of unreceived notification data put in a line.
constexpr size_t NOTIFY_DATA_SHOWN = 64;

LogMask::log_t dataLevel(uint16_t tag) {
  return tag == 3 ? LogMask::USER2 : LogMask::USER1;
}

}  // namespace

std::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(boost::shared_ptr<FacadeContext> facade) {
  return std::make_shared<CryptoHelper>(std::move(facade));
}

std::shared_ptr<CryptoHelper> CryptoHelper::createStdHelper(boost::shared_ptr<FacadeContext> facade,
                                                            ContextPtr context) {
  return std::make_shared<CryptoHelper>(std::move(facade), std::move(context));
}

std::shared_ptr<CryptoHelper> CryptoHelper::createHelper(ContextPtr context, TSI tsi,
                                                         uint8_t version) {
  return std::make_shared<CryptoHelper>(std::move(context), tsi, version);
}

CryptoHelper::CryptoHelper(boost::shared_ptr<FacadeContext> facade)
    : CryptoHelper(facade, facade ? facade->crypto() : ContextPtr()) {}

CryptoHelper::CryptoHelper(boost::shared_ptr<FacadeContext> facade, ContextPtr context)
    : context_(std::move(context)),
      tsi_(facade ? facade->tsi : TSI()),
      version_(facade ? facade->protocolVersion : 0) {}

CryptoHelper::CryptoHelper(ContextPtr context, TSI tsi, uint8_t version)
    : context_(std::move(context)), tsi_(tsi), version_(version) {}

CryptoHelper::CryptoHelper(const CryptoHelper& other)
    : context_(other.context_), tsi_(other.tsi_), version_(other.version_) {}

void CryptoHelper::init(uint8_t type) {
  type_ = type;
  sequence_ = 0;
}

bool CryptoHelper::hasNullCrypto() const {
  return context_ && context_->dataCode == CryptoContext::CRYPT_W_NULL_DATA;
}

std::shared_ptr<Packet> CryptoHelper::encryptPacket(const uint8_t* data, size_t len, uint16_t tag) {
  std::vector<std::shared_ptr<Payload>> none;
  uint16_t used = 0;
  return encryptPacket(data, len, tag, none, nullptr, 0, used);
}

std::shared_ptr<Packet> CryptoHelper::encryptPacket(const uint8_t* data, size_t len, uint16_t tag,
                                                    const std::vector<std::shared_ptr<Payload>>& extra,
                                                    const uint16_t* seq, uint8_t retrans,
                                                    uint16_t& usedSeq) {
  if (!context_) return nullptr;
  const uint16_t s = seq ? *seq : sequence_;
  usedSeq = s;
  auto packet = std::make_shared<Packet>(version_, static_cast<Header::type_t>(type_), tsi_, s, tag);
  packet->setHeaderRetrans(retrans);
  for (const std::shared_ptr<Payload>& payload : extra) (void)packet->insertPayload(payload);

  // A read-only view of the caller's bytes for the encoding below.
  auto bytes = std::make_shared<Buffer>(const_cast<uint8_t*>(data), len);
  const auto crypto = packet->addPayload<PayloadCrypto>(context_->dataCode, context_, bytes);
  if (!crypto || !crypto->isEncodable() || !packet->encode()) return nullptr;
  OBufferOwner* out = packet->getOBuffer();
  if (out == nullptr ||
      context_->insertSharedIntegrity(context_->dataCode, out->start(), out->size()) < 0) {
    return nullptr;
  }
  if (!seq) sequence_ = sequence_ == 0xFFFF ? 1 : static_cast<uint16_t>(sequence_ + 1);
  TLOG(dataLevel(tag)) << tsi_ << " Encrypted:\n" << *packet;
  return packet;
}

bool CryptoHelper::decryptOne(std::shared_ptr<Packet> packet) {
  if (!packet || !context_) return false;
  if (packet->type() == Header::U_CONNECT) {
    TLOG_TRACE << tsi_ << " U_CONNECT packet dropped, it arrives after entering data phase";
    return false;
  }
  std::shared_ptr<Payload> container;
  if (!packet->verifySharedIntegrity(context_)) {
    (void)packet->readPayloads(context_);
    if (packet->getPayload(Payload::CRYPTO, container, 0)) {
      TLOG(LogMask::USER4) << tsi_ << " Bad Integrity (" << packet->lengthFromHeader()
                           << " bytes):\n" << *packet;
      return false;
    }
    // Peers send notifications outside the data cipher: such a packet is taken, but nothing of it
    // beyond the code and the tag is used, and it is marked as unauthenticated.
    std::shared_ptr<Payload> notify = packet->getPayload(Payload::NOTIFY, container, 0);
    uint32_t code = 0;
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    if (!notify || !notify->getNotification(&code, &n, &bytes)) return false;
    notificationCode_ = code;
    notificationValue_ = packet->tag();
    if (code == 3) {
      TLOG(LogMask::USER3) << tsi_ << " Notification ACK received (unauthenticated)";
    } else {
      TLOG(LogMask::USER3) << tsi_ << " Notification received: " << code << " (unauthenticated)";
    }
    if (n > 0 && bytes != nullptr) {
      TLOG_WARN << tsi_ << " NO RECEIVER OF NOTIFICATION DATA: "
                << TrelkBufPH(bytes, n, 0, NOTIFY_DATA_SHOWN);
    }
    return true;
  }

  if (!packet->readPayloads(context_)) return false;
  auto crypto = packet->payloads().getPayloadTyped<PayloadCrypto>(Payload::CRYPTO);
  CryptoContext::code_t code = CryptoContext::CRYPT_W_NULL;
  if (!crypto || !crypto->getCode(&code) || code != context_->dataCode) return false;
  std::shared_ptr<std::vector<uint8_t>> plain = crypto->getData();
  if (!plain) return false;
  TLOG(dataLevel(packet->tag())) << tsi_ << " Decrypted:\n" << *packet;
  if (packet->isException()) {
    if (plain->size() < 4) {
      TLOG_WARN << tsi_ << " Exception can't be read";
      return false;
    }
    const std::vector<uint8_t>& d = *plain;
    notificationCode_ = loadBe32(d.data());
    notificationValue_ = packet->tag();
    TLOG(LogMask::USER3) << tsi_ << " Exception:" << notificationCode_;
    return false;
  }
  return true;
}

bool CryptoHelper::getAndResetNotification(uint32_t& code, uint16_t& value) {
  if (notificationCode_ == 0) return false;
  code = notificationCode_;
  value = notificationValue_;
  notificationCode_ = 0;
  notificationValue_ = 0;
  return true;
}

}  // namespace trelk

#include "comm/packet/payload_nonce.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "base/log.h"

namespace trelk {
namespace {

constexpr size_t ID_LENGTH = 4;
// Notification data up to this size is always shown whole.
constexpr size_t NOTIFY_SHOWN = 16;
constexpr size_t NOTIFY_SHOWN_VERB1 = 32;

std::ostream& dumpOrNone(std::ostream& os, gsl::span<const uint8_t> bytes) {
  if (bytes.empty()) return os << "none\n";
  return os << BufPH(bytes.data(), bytes.size(), 0);
}

}  // namespace

PayloadNonce::PayloadNonce(size_t n, const uint8_t* bytes, const ArenaAllocator<uint8_t>& where)
    : PayloadNonce(NONCE, HEADER_LENGTH, n, bytes, where) {}

PayloadNonce::PayloadNonce(uint8_t type, size_t fixedLength, size_t n, const uint8_t* bytes,
                           const ArenaAllocator<uint8_t>& where)
    : Payload(type, 0, fixedLength, ENCODABLE), bytes_(where) {
  if (n > 0 && bytes != nullptr) bytes_.assign(bytes, bytes + n);
  holdCopy();
  setLength(fixedLength + size_);
}

PayloadNonce::PayloadNonce(const Payload& other) : Payload(NONCE, 0, HEADER_LENGTH, ENCODABLE) {
  size_t n = 0;
  const uint8_t* data = nullptr;
  if (other.getNonce(&n, &data) && n > 0 && data != nullptr) bytes_.assign(data, data + n);
  holdCopy();
  setLength(HEADER_LENGTH + size_);
}

PayloadNonce::PayloadNonce(uint8_t type, const ArenaAllocator<uint8_t>& where)
    : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR), bytes_(where) {}

PayloadNonce::PayloadNonce(const IBuffer& body, uint32_t* id, const ArenaAllocator<uint8_t>& where,
                           Keep keep)
    : PayloadNonce(NONCE, where) {
  decodeBody(body, id, keep);
}

PayloadNonce::~PayloadNonce() = default;

void PayloadNonce::init(size_t n, const uint8_t* bytes) {
  bytes_.clear();
  if (n > 0 && bytes != nullptr) bytes_.assign(bytes, bytes + n);
  holdCopy();
  setLength(HEADER_LENGTH + size_);
  setState(ENCODABLE);
}

void PayloadNonce::holdCopy() {
  data_ = bytes_.empty() ? nullptr : bytes_.data();
  size_ = bytes_.size();
}

void PayloadNonce::decodeBody(const IBuffer& body, uint32_t* id, Keep keep) {
  if (id != nullptr && !body.read(*id)) return;
  const size_t n = body.free();
  if (n == 0) {
    setState(DECODED);
    return;
  }
  // The rest of the body, which is there: a view, or one copy without growth.
  if (keep.inPlace()) {
    data_ = body.getPos();
    size_ = n;
  } else {
    bytes_.assign(body.getPos(), body.end());
    holdCopy();
  }
  body.iSkip(n);
  setState(DECODED);
}

bool PayloadNonce::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) { return o.write(bytes()); });
}

bool PayloadNonce::getNonce(size_t* length, const uint8_t** data) const {
  if (length != nullptr) *length = size_;
  if (data != nullptr) *data = data_;
  return true;
}

std::ostream& PayloadNonce::print(std::ostream& os) const {
  printHeader(os, "NONCE");
  return dumpOrNone(os, bytes());
}

PayloadNonce::operator boost::optional<std::vector<uint8_t>>() const {
  return std::vector<uint8_t>(data_, data_ + size_);
}

PayloadRandom::PayloadRandom(size_t n, const uint8_t* bytes)
    : PayloadNonce(RANDOM, HEADER_LENGTH, n, bytes) {}
PayloadRandom::PayloadRandom(const IBuffer& body, Keep keep) : PayloadNonce(RANDOM) {
  decodeBody(body, nullptr, keep);
}
PayloadRandom::~PayloadRandom() = default;

std::ostream& PayloadRandom::print(std::ostream& os) const {
  printHeader(os, "NONCE");
  if (bytes().empty()) return os << "none\n";
  return os << bytes().size() << " bytes\n";
}

PayloadKeyId::PayloadKeyId(size_t n, const uint8_t* bytes)
    : PayloadNonce(KEY_ID, HEADER_LENGTH, n, bytes) {}
PayloadKeyId::PayloadKeyId(const IBuffer& body, Keep keep) : PayloadNonce(KEY_ID) {
  decodeBody(body, nullptr, keep);
}
PayloadKeyId::~PayloadKeyId() = default;

PayloadNonceId::PayloadNonceId(uint32_t id, size_t n, const uint8_t* bytes)
    : PayloadNonceId(NONCE_ID, id, n, bytes) {}
PayloadNonceId::PayloadNonceId(uint8_t type, uint32_t id, size_t n, const uint8_t* bytes)
    : PayloadNonce(type, HEADER_LENGTH + ID_LENGTH, n, bytes), id_(id) {}
PayloadNonceId::PayloadNonceId(const IBuffer& body, Keep keep)
    : PayloadNonceId(NONCE_ID, body, keep) {}
PayloadNonceId::PayloadNonceId(uint8_t type, const IBuffer& body, Keep keep)
    : PayloadNonce(type) {
  decodeBody(body, &id_, keep);
}
PayloadNonceId::~PayloadNonceId() = default;

bool PayloadNonceId::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) { return o.write(id_) && o.write(bytes()); });
}

bool PayloadNonceId::getNonceId(uint32_t* id, size_t* length, const uint8_t** data) const {
  if (id != nullptr) *id = id_;
  return getNonce(length, data);
}

std::ostream& PayloadNonceId::print(std::ostream& os) const {
  printHeader(os, "NONCE_ID");
  os << "Nonce Id     : " << id_ << '\n'
     << "Nonce (len=" << std::setw(2) << bytes().size() << "):\n";
  return dumpOrNone(os, bytes());
}

const char* PayloadNotify::notificationName(uint32_t code) {
  static const char* const low[] = {"ATTACH_OK", "ATTACH_CLOSE", "MICRO_ACK", "MICRO_CLOSED",
                                    "MICRO_NO_ANSWER"};
  static const char* const errors[] = {"ERROR",
                                       "ERROR_UNKNOWN_SERVER",
                                       "ERROR_SP_CERTIFICATE",
                                       "ERROR_CP_CERTIFICATE",
                                       "ERROR_CP_ACCESS",
                                       "ERROR_PROTOCOL_VERSION",
                                       "ERROR_BAD_CERT_ID",
                                       "ERROR_UNKNOWN_MICRO",
                                       "ERROR_ENCR_MISMATCH",
                                       "ERROR_BUSY_MICRO",
                                       "ERROR_MICRO_REQ_ERR",
                                       "ERROR_MICRO_REATTACHING",
                                       "ERROR_MICRO_SELF_SIGNED",
                                       "ERROR_CP_ACCESS_BS"};
  if (code >= ATTACH_OK && code <= MICRO_NO_ANSWER) return low[code - ATTACH_OK];
  if (code >= ERROR && code <= ERROR_CP_ACCESS_BS) return errors[code - ERROR];
  return nullptr;
}

PayloadNotify::PayloadNotify(uint32_t code, size_t n, const uint8_t* data)
    : PayloadNotify(NOTIFY, code, n, data) {}
PayloadNotify::PayloadNotify(uint8_t type, uint32_t id, size_t n, const uint8_t* data)
    : PayloadNonceId(type, id, n, data) {}
PayloadNotify::PayloadNotify(const IBuffer& body, Keep keep) : PayloadNotify(NOTIFY, body, keep) {}
PayloadNotify::PayloadNotify(uint8_t type, const IBuffer& body, Keep keep)
    : PayloadNonceId(type, body, keep) {}
PayloadNotify::~PayloadNotify() = default;

bool PayloadNotify::getNotification(uint32_t* code, size_t* length, const uint8_t** data) const {
  return getNonceId(code, length, data);
}

std::ostream& PayloadNotify::print(std::ostream& os) const {
  printHeader(os, "NOTIFY");
  os << "Notification : ";
  if (const char* name = notificationName(id())) {
    os << name;
  } else {
    os << "Unknown(" << id() << ")";
  }
  const size_t n = bytes().size();
  if (n == 0) return os << " (no data)\n";
  size_t shown = n;
  if (n > NOTIFY_SHOWN) {
    const LogMask* mask = LogHandle::recordOf(Log::DEFAULT);
    if (mask != nullptr && mask->enabled(LogMask::VERB2)) {
      shown = n;
    } else if (mask != nullptr && mask->enabled(LogMask::VERB1)) {
      shown = std::min(n, NOTIFY_SHOWN_VERB1);
    } else {
      shown = NOTIFY_SHOWN;
    }
  }
  os << " data(" << n << (shown <= NOTIFY_SHOWN ? ") " : "\n");
  return os << BufPH(bytes().data(), shown, 0);
}

PayloadPiggy::PayloadPiggy(uint32_t id, size_t n, const uint8_t* data)
    : PayloadNotify(PIGGY, id, n, data) {}
PayloadPiggy::PayloadPiggy(const IBuffer& body, Keep keep) : PayloadNotify(PIGGY, body, keep) {}
PayloadPiggy::~PayloadPiggy() = default;

bool PayloadPiggy::getPiggyback(uint32_t* id, size_t* length, const uint8_t** data) const {
  return getNonceId(id, length, data);
}

std::ostream& PayloadPiggy::print(std::ostream& os) const {
  printHeader(os, "PIGGY");
  os << "PiggyID      : " << id() << '\n' << "Piggy. data  : ";
  if (bytes().empty()) return os << "none\n";
  os << "length: " << std::setw(2) << bytes().size() << ":\n";
  return os << BufPH(bytes().data(), bytes().size(), 0);
}

PayloadTime::PayloadTime()
    : Payload(TIME, 0, HEADER_LENGTH + 5, ENCODABLE),
      time_(static_cast<uint32_t>(std::time(nullptr))) {}

PayloadTime::PayloadTime(const IBuffer& body) : Payload(TIME, 0, HEADER_LENGTH + 5, DECODE_ERROR) {
  uint8_t* const begin = body.getPos();
  if (body.read(timeType_) && body.read(time_)) {
    setState(DECODED);
  } else {
    rewind(body, begin);
  }
}

PayloadTime::~PayloadTime() = default;

bool PayloadTime::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) {
    if (o.free() < 5) return false;
    time_ = static_cast<uint32_t>(std::time(nullptr));
    o.iWrite(timeType_);
    o.iWrite(time_);
    return true;
  });
}

bool PayloadTime::getTimeType(int& type) const {
  type = timeType_;
  return true;
}

bool PayloadTime::getTime(long& time) const {
  if (timeType_ != 0) return false;
  time = static_cast<long>(time_);
  return true;
}

std::ostream& PayloadTime::print(std::ostream& os) const {
  printHeader(os, "TIME");
  return os << "Time         : (" << unsigned(timeType_) << ") " << time_ << '\n';
}

}  // namespace trelk

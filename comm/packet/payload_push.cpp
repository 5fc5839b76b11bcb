#include "comm/packet/payload_push.h"

#include <ostream>

#include "comm/packet/payload_sized.h"

namespace trelk {
namespace {

constexpr size_t PUSH_LENGTH = Payload::HEADER_LENGTH + 7;
constexpr size_t PUSH_DATA_FIXED = Payload::HEADER_LENGTH + 2;

constexpr uint8_t FIRST = 0x10;
constexpr uint8_t NOT_FIRST = 0x20;
constexpr uint8_t SECOND = 0x40;
constexpr uint8_t THIRD = 0x80;

}  // namespace

PayloadPush::PayloadPush(uint32_t sequence, uint16_t pushServiceId, bool first, bool second,
                         bool third)
    : Payload(PUSH, 0, PUSH_LENGTH, ENCODABLE),
      sequence_(sequence),
      pushServiceId_(pushServiceId),
      pushFlags_(static_cast<uint8_t>((first ? FIRST : NOT_FIRST) | (second ? SECOND : 0) |
                                      (third ? THIRD : 0))) {}

PayloadPush::PayloadPush(const IBuffer& body) : Payload(PUSH, 0, PUSH_LENGTH, DECODE_ERROR) {
  if (body.free() < PUSH_LENGTH - HEADER_LENGTH) return;
  body.iRead(sequence_);
  body.iRead(pushServiceId_);
  body.iRead(pushFlags_);
  setState(DECODED);
}

PayloadPush::~PayloadPush() = default;

bool PayloadPush::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    return o.write(sequence_) && o.write(pushServiceId_) && o.write(pushFlags_);
  });
}

bool PayloadPush::getSeq(uint32_t& sequence) const {
  sequence = sequence_;
  return true;
}

bool PayloadPush::getPnsId(uint16_t& id) const {
  id = pushServiceId_;
  return true;
}

bool PayloadPush::getFlag(bool& value, uint8_t mask) const {
  value = (pushFlags_ & mask) != 0;
  return true;
}

std::ostream& PayloadPush::print(std::ostream& os) const {
  printHeader(os, "Push");
  return os << "Sequence number: " << sequence_ << ", pnsId: " << pushServiceId_ << "\n";
}

PayloadPushData::PayloadPushData(uint8_t purpose, uint8_t dataType, std::vector<uint8_t> data)
    : Payload(PUSH_DATA, 0, PUSH_DATA_FIXED + data.size(), ENCODABLE),
      purpose_(purpose),
      dataType_(dataType),
      data_(std::move(data)) {}

PayloadPushData::PayloadPushData(const IBuffer& body)
    : Payload(PUSH_DATA, 0, PUSH_DATA_FIXED, DECODE_ERROR) {
  if (body.free() < PUSH_DATA_FIXED - HEADER_LENGTH) return;
  body.iRead(purpose_);
  body.iRead(dataType_);
  // Every remaining byte, which cannot fail.
  (void)body.read(data_, body.free());
  setState(DECODED);
}

PayloadPushData::~PayloadPushData() = default;

bool PayloadPushData::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    return o.write(purpose_) && o.write(dataType_) && o.write(data_);
  });
}

bool PayloadPushData::getPurpose(uint8_t& purpose) const {
  purpose = purpose_;
  return true;
}

bool PayloadPushData::getDataType(uint8_t& type) const {
  type = dataType_;
  return true;
}

std::ostream& PayloadPushData::print(std::ostream& os) const {
  printHeader(os, "PUSH_DATA");
  os << "Purpose: " << unsigned(purpose_) << ", data type: " << unsigned(dataType_)
     << ", data:\n";
  return os.write(reinterpret_cast<const char*>(data_.data()),
                  static_cast<std::streamsize>(data_.size()));
}

bool PayloadPushData::getData(std::vector<uint8_t>& out, size_t& length) const {
  out = data_;
  length = data_.size();
  return true;
}

}  // namespace trelk

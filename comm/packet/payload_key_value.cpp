#include "comm/packet/payload_key_value.h"

#include "comm/packet/payload_sized.h"

namespace trelk {
namespace {

constexpr size_t TEXT_LENGTH = 2;

// A u16 length and that many bytes; false, with the cursor unmoved and nothing copied, when the
// length runs past the end.
[[nodiscard]] bool readText(const IBuffer& in, std::string& text) {
  uint8_t* const begin = in.getPos();
  uint16_t n = 0;
  if (!in.read(n) || !in.read(text, n)) {
    (void)in.goBack(begin);
    return false;
  }
  return true;
}

}  // namespace

PayloadKeyValue::PayloadKeyValue(type_t type, const entries_t& entries)
    : Payload(type, 0, HEADER_LENGTH, ENCODABLE), entries_(entries) {
  size_t length = HEADER_LENGTH;
  for (const auto& entry : entries_) length += 2 * TEXT_LENGTH + entry.first.size() + entry.second.size();
  setLength(length);
}

PayloadKeyValue::PayloadKeyValue(type_t type, const IBuffer& body)
    : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {
  while (body.free() > 0) {
    uint8_t* const entry = body.getPos();
    std::string key, value;
    if (!readText(body, key) || !readText(body, value)) {
      (void)body.goBack(entry);
      break;
    }
    entries_.emplace(std::move(key), std::move(value));
  }
  setState(DECODED);
}

PayloadKeyValue::~PayloadKeyValue() = default;

bool PayloadKeyValue::encode(OBuffer& out) const {
  return encodeSized(*this, out, [this](OBuffer& o) {
    for (const auto& entry : entries_) {
      if (!o.writeStringWithLength(entry.first) || !o.writeStringWithLength(entry.second)) {
        return false;
      }
    }
    return true;
  });
}

std::ostream& PayloadKeyValue::print(std::ostream& os) const { return os; }

PayloadBasestationAuth::~PayloadBasestationAuth() = default;

}  // namespace trelk

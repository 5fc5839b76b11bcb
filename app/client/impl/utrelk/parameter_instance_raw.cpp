#include "app/client/impl/utrelk/parameter_instance_raw.h"

#include <sstream>

#include "util/buffer.h"
#include "util/trelk_events.h"

namespace trelk {

Json::Value ParameterInstanceRaw::toJSON() const { return Json::Value(toString()); }

bool ParameterInstanceRaw::parse(const std::string& text) {
  if (!hex()) {
    if (text.size() > kMaxRawLength) {
      warnUnparsed(text, "longer than 65535 bytes");
      return false;
    }
    bytes_.assign(text.begin(), text.end());
    return true;
  }
  if (text.size() % 2 != 0 || text.size() > 2 * kMaxRawLength) {
    warnUnparsed(text, "not an even number of at most 131070 hex digits");
    return false;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  std::istringstream pair;
  for (size_t i = 0; i < text.size(); i += 2) {
    pair.clear();
    pair.str(text.substr(i, 2));
    unsigned int v = 0;
    pair >> std::hex >> v;  // a failed extraction leaves 0
    bytes.push_back(static_cast<uint8_t>(v));
  }
  bytes_.swap(bytes);
  return true;
}

bool ParameterInstanceRaw::parse(const Json::Value& value, int& error, std::string& message) {
  if (value.isString()) {
    const std::string text = value.asString();
    return parse(text) || failUnparsedString(text, error, message);
  }
  error = Event::QUERY_JSON_PARSE_ERROR;
  message = "Expected a string type value bot got the value " + jsonText(value);
  return false;
}

bool ParameterInstanceRaw::decode(IBuffer* in, DecodeLimits&) {
  uint16_t length = 0;
  if (!in->read(length)) return false;
  std::vector<uint8_t> bytes;
  if (!in->read(bytes, length)) return false;
  bytes_.swap(bytes);
  return true;
}

bool ParameterInstanceRaw::encode(OBuffer* out, int&, std::string&) const {
  return out->write(static_cast<uint16_t>(bytes_.size())) && out->write(bytes_);
}

std::string ParameterInstanceRaw::toString() const {
  if (!hex()) return std::string(bytes_.begin(), bytes_.end());
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes_.size() * 2);
  for (uint8_t b : bytes_) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace trelk

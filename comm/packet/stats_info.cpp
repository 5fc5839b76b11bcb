#include "comm/packet/stats_info.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include "base/log.h"
#include "util/big_endian.h"

namespace trelk {

boost::optional<std::vector<uint8_t>> SIEncode<uint8_t>::encode(uint8_t v) {
  return std::vector<uint8_t>{v};
}

boost::optional<std::vector<uint8_t>> SIEncode<uint16_t>::encode(uint16_t v) {
  std::vector<uint8_t> bytes(2);
  storeBe16(bytes.data(), v);
  return bytes;
}

boost::optional<std::vector<uint8_t>> SIEncode<uint32_t>::encode(uint32_t v) {
  std::vector<uint8_t> bytes;
  appendBe32(bytes, v);
  return bytes;
}

boost::optional<std::vector<uint8_t>> SIEncode<std::string>::encode(const std::string& v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

namespace {

template <typename T>
boost::optional<T> readNumber(const IBuffer& value) {
  T v = 0;
  if (!value.read(v)) return boost::none;
  return v;
}

}  // namespace

boost::optional<uint8_t> SIDecode<uint8_t>::decode(const IBuffer& value) {
  return readNumber<uint8_t>(value);
}

boost::optional<uint16_t> SIDecode<uint16_t>::decode(const IBuffer& value) {
  return readNumber<uint16_t>(value);
}

boost::optional<uint32_t> SIDecode<uint32_t>::decode(const IBuffer& value) {
  return readNumber<uint32_t>(value);
}

boost::optional<std::string> SIDecode<std::string>::decode(const IBuffer& value) {
  if (value.size() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(value.start()), value.size());
}

Json::Value SIJson<SIIpV4>::toJson(SIIpV4 v) {
  std::ostringstream os;
  os << (v.address >> 24) << '.' << ((v.address >> 16) & 0xFF) << '.' << ((v.address >> 8) & 0xFF)
     << '.' << (v.address & 0xFF);
  return Json::Value(os.str());
}

std::string detail::unknownName(unsigned id) { return "unknown(" + std::to_string(id) + ")"; }

StatsInfo::~StatsInfo() = default;

std::vector<uint8_t> StatsInfoHelper::encodeHeader(uint8_t id, const std::vector<uint8_t>& value) {
  // Sized once: GCC's optimiser warns falsely about growing a vector by push_back then insert.
  std::vector<uint8_t> item(value.size() + 2);
  item[0] = id;
  item[1] = static_cast<uint8_t>(value.size() + 2);
  std::copy(value.begin(), value.end(), item.begin() + 2);
  return item;
}

PayloadStatsList::PayloadStatsList(uint8_t type) : Payload(type, 0, HEADER_LENGTH, ENCODABLE) {}

PayloadStatsList::PayloadStatsList(uint8_t type, const IBuffer& body, Factory factory)
    : Payload(type, 0, HEADER_LENGTH, DECODE_ERROR) {
  while (body.free() > 0) {
    uint8_t id = 0;
    uint8_t length = 0;
    // A single byte left: the length is missing and nothing remains.
    if (!body.read(id) || !body.read(length)) break;
    const size_t valueLength = length >= 2 ? length - 2u : 0u;
    const bool inside = length >= 2 && valueLength <= body.free();
    const IBuffer value(body, inside ? valueLength : 0u);
    addItem(factory(value, id));
    if (inside) (void)body.skip(valueLength);
  }
  setState(DECODED);
}

PayloadStatsList::~PayloadStatsList() = default;

void PayloadStatsList::addItem(std::shared_ptr<StatsInfo> item) {
  if (item) items_.push_back(std::move(item));
}

size_t PayloadStatsList::length() const {
  size_t n = HEADER_LENGTH;
  for (const auto& item : items_) n += item->length();
  return n;
}

bool PayloadStatsList::encode(OBuffer& out) const {
  uint8_t* const begin = out.getPos();
  bool ok = encodeHeader(out);
  for (auto it = items_.begin(); ok && it != items_.end(); ++it) ok = (*it)->encode(out);
  if (ok) {
    // The bytes really written, which the items' lengths can only differ from for long texts.
    OBuffer lengthField(begin + 2, 2);
    ok = lengthField.write(static_cast<uint16_t>(out.getPos() - begin));
  }
  if (ok) return true;
  TLOG(LogMask::USER1) << "Could not encode payload";
  rewind(out, begin);
  return false;
}

std::ostream& PayloadStatsList::print(std::ostream& os) const { return os; }

Json::Value PayloadStatsList::fillJson(Json::Value& target) const {
  for (const auto& item : items_) target[item->name()] = item->toJson();
  return target;
}

Json::Value PayloadStatsList::toJson() const {
  Json::Value v;
  return fillJson(v);
}

}  // namespace trelk

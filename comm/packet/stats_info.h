#pragma once
// Statistics items: small type-length-value records laid end to end in the bodies of the
// item-list payloads (SYSTEM_INFO, STREAM_STATS, CONNECTION_INFO).
//
//  offset size  field
//   0      1    item id, from the carrying payload's item enumeration
//   1      1    item length: value size + 2
//   2      n    value, big-endian: u8, u16, u32, or text (every value byte, no terminator)
//
// An item is a StatsInfoTemplate<wire type, value type, id, enumeration>: it stores the value in
// its wire type and converts it to the value type (bool, an enumeration, SIIpV4) only for its
// JSON form. Items are held by std::shared_ptr and never change after construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <json/value.h>

#include "comm/packet/payload.h"
#include "util/buffer.h"

namespace trelk {

// An IPv4 address as a u32 whose most significant byte is the first octet.
struct SIIpV4 {
  explicit SIIpV4(uint32_t a) : address(a) {}
  uint32_t address;
};

// Per-type value operations; one specialisation per wire or value type in use.
template <typename T>
struct SILength;
template <typename T>
struct SIEncode;
// Empty when the value reader holds too few bytes; bytes past the value are ignored.
template <typename T>
struct SIDecode;
template <typename T>
struct SIJson;
// The item name of an id; "unknown(<id>)" for an id outside the enumeration.
template <typename E>
struct SIName;

template <>
struct SILength<uint8_t> {
  static size_t length(uint8_t) { return 1; }
};
template <>
struct SILength<uint16_t> {
  static size_t length(uint16_t) { return 2; }
};
template <>
struct SILength<uint32_t> {
  static size_t length(uint32_t) { return 4; }
};
template <>
struct SILength<std::string> {
  static size_t length(const std::string& s) { return s.size(); }
};

template <>
struct SIEncode<uint8_t> {
  static boost::optional<std::vector<uint8_t>> encode(uint8_t v);
};
template <>
struct SIEncode<uint16_t> {
  static boost::optional<std::vector<uint8_t>> encode(uint16_t v);
};
template <>
struct SIEncode<uint32_t> {
  static boost::optional<std::vector<uint8_t>> encode(uint32_t v);
};
template <>
struct SIEncode<std::string> {
  static boost::optional<std::vector<uint8_t>> encode(const std::string& v);
};

template <>
struct SIDecode<uint8_t> {
  static boost::optional<uint8_t> decode(const IBuffer& value);
};
template <>
struct SIDecode<uint16_t> {
  static boost::optional<uint16_t> decode(const IBuffer& value);
};
template <>
struct SIDecode<uint32_t> {
  static boost::optional<uint32_t> decode(const IBuffer& value);
};
// The whole value reader from its start; always present.
template <>
struct SIDecode<std::string> {
  static boost::optional<std::string> decode(const IBuffer& value);
};

// u8 and u16 as signed JSON integers, u32 unsigned, text as a string, bool as a boolean.
template <>
struct SIJson<uint8_t> {
  static Json::Value toJson(uint8_t v) { return Json::Value(static_cast<Json::Int>(v)); }
};
template <>
struct SIJson<uint16_t> {
  static Json::Value toJson(uint16_t v) { return Json::Value(static_cast<Json::Int>(v)); }
};
template <>
struct SIJson<uint32_t> {
  static Json::Value toJson(uint32_t v) { return Json::Value(static_cast<Json::UInt>(v)); }
};
template <>
struct SIJson<std::string> {
  static Json::Value toJson(const std::string& v) { return Json::Value(v); }
};
template <>
struct SIJson<bool> {
  static Json::Value toJson(bool v) { return Json::Value(v); }
};
// Dotted decimal, most significant byte first.
template <>
struct SIJson<SIIpV4> {
  static Json::Value toJson(SIIpV4 v);
};

// The wire value as the value type: bool is non-zero, an enumeration the byte's number.
template <typename Value>
struct SIValue {
  template <typename Wire>
  static Value from(const Wire& w) { return static_cast<Value>(w); }
};
template <>
struct SIValue<bool> {
  template <typename Wire>
  static bool from(const Wire& w) { return w != 0; }
};
template <>
struct SIValue<SIIpV4> {
  static SIIpV4 from(uint32_t w) { return SIIpV4(w); }
};

class StatsInfo {
 public:
  virtual ~StatsInfo();
  // Value size + 2.
  virtual size_t length() const = 0;
  // The whole item or nothing; false when there is no room.
  [[nodiscard]] virtual bool encode(OBuffer& out) const = 0;
  virtual std::string name() const = 0;
  virtual Json::Value toJson() const = 0;
};

struct StatsInfoHelper {
  // id, the low 8 bits of value size + 2, then the value.
  static std::vector<uint8_t> encodeHeader(uint8_t id, const std::vector<uint8_t>& value);
};

template <typename Wire, typename Value, uint8_t Id, typename Enum>
class StatsInfoTemplate : public StatsInfo {
 public:
  typedef Wire wire_type;
  typedef Value value_type;
  static constexpr uint8_t ID = Id;

  explicit StatsInfoTemplate(Wire value) : value_(std::move(value)) {}

  size_t length() const override { return SILength<Wire>::length(value_) + 2; }
  [[nodiscard]] bool encode(OBuffer& out) const override {
    const boost::optional<std::vector<uint8_t>> bytes = SIEncode<Wire>::encode(value_);
    return bytes && out.write(StatsInfoHelper::encodeHeader(Id, *bytes));
  }
  std::string name() const override { return SIName<Enum>::name(static_cast<Enum>(Id)); }
  Json::Value toJson() const override { return SIJson<Value>::toJson(SIValue<Value>::from(value_)); }

  const Wire& value() const { return value_; }

 private:
  Wire value_;
};

namespace detail {

// The item class of an id of an enumeration; specialised next to each enumeration.
template <typename E, uint8_t Id>
struct SIItem;

typedef std::shared_ptr<StatsInfo> (*SIDecoder)(const IBuffer& value);

// "unknown(<id>)".
std::string unknownName(unsigned id);
// The name at index id of a table whose index 0 is empty, else unknownName(id).
template <size_t N>
std::string nameIn(const char* const (&names)[N], uint8_t id) {
  return id < N && names[id] != nullptr ? std::string(names[id]) : unknownName(id);
}

template <typename E, uint8_t Id>
std::shared_ptr<StatsInfo> decodeItem(const IBuffer& value) {
  typedef typename SIItem<E, Id>::type Item;
  boost::optional<typename Item::wire_type> v = SIDecode<typename Item::wire_type>::decode(value);
  if (!v) return nullptr;
  return std::make_shared<Item>(*v);
}

// Decoders for the ids 1 to N, at their id; index 0 is empty.
template <typename E, size_t... I>
constexpr std::array<SIDecoder, sizeof...(I) + 1> decoders(std::index_sequence<I...>) {
  return {{nullptr, &decodeItem<E, static_cast<uint8_t>(I + 1)>...}};
}

// The decoder of an id; null for an id outside 1 to N.
template <size_t N>
SIDecoder decoderOf(const std::array<SIDecoder, N>& decoders, uint8_t id) {
  return id < N ? decoders[id] : nullptr;
}

}  // namespace detail

// The shared part of the item-list payloads: an ordered list of items, bounded in practice by
// the 16-bit payload length.
class PayloadStatsList : public Payload {
 public:
  typedef std::vector<std::shared_ptr<StatsInfo>> Items;
  // The payload's item factory: null for an unknown id or a value that does not decode.
  typedef std::shared_ptr<StatsInfo> (*Factory)(const IBuffer& value, uint8_t id);

  ~PayloadStatsList() override;

  // 4 + the items' lengths.
  size_t length() const override;
  [[nodiscard]] bool encode(OBuffer& out) const override;
  // Writes nothing.
  std::ostream& print(std::ostream& os) const override;
  // An object with one member per item, named by the item; null for no items. A repeated name
  // keeps the last value.
  Json::Value toJson() const;

  const Items& items() const { return items_; }

 protected:
  // Empty; ENCODABLE.
  explicit PayloadStatsList(uint8_t type);
  // Reads items until the body ends. A cut or malformed item never reads outside the body: a
  // length byte below 2 or past the end gives the factory an empty value and skips nothing.
  PayloadStatsList(uint8_t type, const IBuffer& body, Factory factory);

  void addItem(std::shared_ptr<StatsInfo> item);
  // Sets target's member of each item in list order and returns a copy of target.
  Json::Value fillJson(Json::Value& target) const;

 private:
  Items items_;
};

}  // namespace trelk

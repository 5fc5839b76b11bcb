#pragma once
// A push notification and its data; carried and printed, never built by the client. Bodies
// after the 4-byte payload header (flags 0), big-endian:
//
//   PUSH 0x4C, length 11
//    0  4  sequence number
//    4  2  push service id ("pnsId")
//    6  1  flags: 0x10 or 0x20, plus 0x40 and 0x80
//
//   PUSH_DATA 0x4D, length 6 + n
//    0  1  purpose
//    1  1  data type
//    2  n  data, to the end of the payload
//
// Reading constructors start in DECODE_ERROR with every field 0 and leave the body's cursor
// unmoved when a fixed field is missing.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadPush : public Payload {
 public:
  // Flags 0x10 with first, else 0x20; 0x40 added with second, 0x80 with third. ENCODABLE.
  PayloadPush(uint32_t sequence, uint16_t pushServiceId, bool first, bool second, bool third);
  explicit PayloadPush(const IBuffer& body);
  ~PayloadPush() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getSeq(uint32_t& sequence) const override;
  bool getPnsId(uint16_t& id) const override;
  // value: some bit of mask is set in the flags byte. True.
  bool getFlag(bool& value, uint8_t mask) const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  uint32_t sequence_ = 0;
  uint16_t pushServiceId_ = 0;
  uint8_t pushFlags_ = 0;
};

class PayloadPushData : public Payload {
 public:
  PayloadPushData(uint8_t purpose, uint8_t dataType, std::vector<uint8_t> data);
  // Purpose and data type, then every remaining byte as data.
  explicit PayloadPushData(const IBuffer& body);
  ~PayloadPushData() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  bool getPurpose(uint8_t& purpose) const override;
  bool getDataType(uint8_t& type) const override;
  std::ostream& print(std::ostream& os) const override;
  // A copy of the data and its size; true.
  virtual bool getData(std::vector<uint8_t>& out, size_t& length) const;

 private:
  uint8_t purpose_ = 0;
  uint8_t dataType_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace trelk

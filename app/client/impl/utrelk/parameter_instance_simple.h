#pragma once
// A number: the eight integer and floating types.
//
// Wire form, big-endian, signed types in two's complement:
//   uint8, int8    1 byte
//   uint16, int16  2 bytes
//   uint32, int32  4 bytes
//   float          4 bytes: the low 32 bits of the value truncated toward zero (2.9 -> 00 00 00 02,
//                  -1.5 -> FF FF FF FF); read back as the unsigned number (FF FF FF FF ->
//                  4294967296)
//   double         8 bytes: the value truncated toward zero, from 2^63 on as (value - 2^63) with
//   the
//                  top bit set; read back as the unsigned number
// A float or double without such an integer form (NaN, infinite, below -2^63, at or above 2^63
// for a float or 2^64 for a double) fails the encode.
#include <cstdint>
#include <string>

#include "app/client/impl/utrelk/parameter_instance.h"

namespace trelk {

class ParameterInstanceSimple final : public ParameterInstance {
 public:
  // Zero of the model's type.
  explicit ParameterInstanceSimple(ParameterModelPtr model);

  // uint32 as an unsigned JSON integer, the other integers as signed ones, float and double as
  // reals.
  Json::Value toJSON() const override;
  // Integers: decimal with an optional sign, within the type's range. float, double: decimal or
  // exponent notation, "nan", "inf", "infinity".
  [[nodiscard]] bool parse(const std::string& text) override;
  // A JSON number or boolean, narrowed to the type's width by dropping high bits (300 for a uint8
  // gives 44, 1.9 for an int32 gives 1), provided it fits 32 bits of the type's signedness; or a
  // string in the text form.
  [[nodiscard]] bool parse(const Json::Value& value, int& error, std::string& message) override;
  using ParameterInstance::decode;
  [[nodiscard]] bool decode(IBuffer* in, DecodeLimits& limits) override;
  [[nodiscard]] bool encode(OBuffer* out, int& error, std::string& message) const override;
  // Decimal integers; floats with 9 and doubles with 17 significant digits in %g style.
  std::string toString() const override;

 private:
  parameter_type_t type() const { return model().type; }
  // Stores a 32-bit value in the integer type's width.
  void storeUnsigned(uint32_t value);
  void storeSigned(int32_t value);

  // The member of the model's type is the one in use.
  union Value {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    float f;
    double d;
  } value_;
};

}  // namespace trelk

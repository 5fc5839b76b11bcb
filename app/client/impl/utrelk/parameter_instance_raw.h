#pragma once
// A byte string. Wire form: the length as u16, then the bytes.
//   0  u16  length L
//   2  L    bytes
// Text form: the bytes themselves, or for the hex representation two hex digits a byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/client/impl/utrelk/parameter_instance.h"

namespace trelk {

// The longest value the length field describes.
constexpr size_t kMaxRawLength = 65535;

class ParameterInstanceRaw final : public ParameterInstance {
 public:
  explicit ParameterInstanceRaw(ParameterModelPtr model) : ParameterInstance(std::move(model)) {}

  // The string of toString().
  Json::Value toJSON() const override;
  // Plain: the text's bytes, at most kMaxRawLength. Hex: an even number of characters, at most
  // 2 * kMaxRawLength; each pair is read by stream extraction as a hexadecimal number and its
  // low byte kept, without validation, as senders of such texts rely on ("1g" gives 0x01, "g1"
  // gives 0x00, "-1" gives 0xff).
  [[nodiscard]] bool parse(const std::string& text) override;
  // A JSON string in the text form.
  [[nodiscard]] bool parse(const Json::Value& value, int& error, std::string& message) override;
  using ParameterInstance::decode;
  [[nodiscard]] bool decode(IBuffer* in, DecodeLimits& limits) override;
  [[nodiscard]] bool encode(OBuffer* out, int& error, std::string& message) const override;
  // Plain: the bytes; hex: lower-case digit pairs without separators.
  std::string toString() const override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  bool hex() const { return model().representation == REPRESENTATION_HEX; }

  std::vector<uint8_t> bytes_;
};

}  // namespace trelk

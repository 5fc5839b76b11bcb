#pragma once
// A device's reply holding one raw value, as a device writes it: its length in two bytes, big
// endian, then the bytes. For texts of up to 65,535 bytes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {
namespace test {

inline std::vector<uint8_t> rawReply(const std::string& text) {
  // Sized once: GCC's optimiser warns falsely about growing a two-byte vector by insert.
  std::vector<uint8_t> b(2 + text.size());
  b[0] = static_cast<uint8_t>(text.size() >> 8);
  b[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), b.begin() + 2);
  return b;
}

}  // namespace test
}  // namespace trelk

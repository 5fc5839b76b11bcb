#pragma once
// SHA-256 and the 16-byte truncation by which certificate fingerprints travel.
#include <array>
#include <cstdint>
#include <vector>

namespace trelk {

class Sha256 {
 public:
  static std::array<uint8_t, 32> sha256(const std::vector<uint8_t>& data);
  static std::array<uint8_t, 16> truncate(const std::array<uint8_t, 32>& digest);
};

}  // namespace trelk

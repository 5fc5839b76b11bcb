#pragma once
// Network byte order for fixed-width fields read or written in place, outside the checked
// buffers (util/buffer.h keeps its own for the IBuffer and OBuffer cursors), and the few
// little-endian fields devices write. The caller has checked that the bytes are there.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace trelk {

inline uint16_t loadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((static_cast<uint16_t>(p[0]) << 8) | p[1]);
}

inline uint32_t loadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The first `n` bytes (at most 8) as one big-endian number.
inline uint64_t loadBe(const uint8_t* p, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n && i < 8; ++i) value = (value << 8) | p[i];
  return value;
}

inline void storeBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline void appendBe32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t bytes[4];
  storeBe32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

inline uint16_t loadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}

inline uint32_t loadLe32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace trelk

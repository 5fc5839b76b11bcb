#pragma once
// Small helpers of the payload tests: a payload's wire bytes, its print, and decoding one payload
// from bytes held in an exactly sized block.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/payload.h"
#include "util/buffer.h"

namespace trelk {
namespace test {

typedef std::vector<uint8_t> Bytes;

// n bytes counting up from `from`.
inline Bytes counting(uint8_t from, size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

inline Bytes encoded(const Payload& p) {
  OBufferOwner out(p.length() + 64);
  EXPECT_TRUE(p.encode(out));
  return out.toVector();
}

inline std::string printed(const Payload& p) {
  std::ostringstream os;
  p.print(os);
  return os.str();
}

// Payload::create on the whole of bytes; used gets the cursor position afterwards.
inline std::shared_ptr<Payload> decodeOne(const Bytes& bytes, size_t* used = nullptr,
                                          Payload::ContextPtr context = Payload::ContextPtr()) {
  const IBuffer in(bytes);
  std::shared_ptr<Payload> p = Payload::create(in, context);
  if (used != nullptr) *used = in.used();
  return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& b : parts) all.insert(all.end(), b.begin(), b.end());
  return all;
}

}  // namespace test
}  // namespace trelk

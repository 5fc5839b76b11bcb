// A received datagram read as one packet: the header decoded against the received length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "comm/packet/header.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const std::vector<uint8_t> packet(data, data + size);
  trelk::IBuffer in(packet);
  trelk::Header header;
  if (!header.decode(in)) {
    if (in.used() != 0) __builtin_trap();
    return 0;
  }
  const size_t length = header.calculateHeaderLength();
  if (in.used() != length || header.length() != size) __builtin_trap();
  std::ostringstream log;
  log << header;
  // Every bit read is carried, so the header writes back to the bytes it came from.
  std::vector<uint8_t> again(length);
  trelk::OBuffer out(again.data(), again.size());
  if (!header.encode(out) || out.used() != length) __builtin_trap();
  if (std::memcmp(again.data(), packet.data(), length) != 0) __builtin_trap();
  return 0;
}

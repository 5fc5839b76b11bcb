// A datagram from a legacy device against a dialogue number and a caller's buffer size: the
// receive path's check and the copy-out of a held reply, with their contracts checked.
//
// Input: expected dialogue number (4 bytes, little-endian), caller's buffer size (2 bytes,
// little-endian, below 2048), then the datagram (cut at 1500 bytes, as the socket's buffer cuts).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "comm/framing/utrelk_connection.h"

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr char kSentinel = '\x5c';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using trelk::UTrelkConnection;
  if (size < 6) return 0;
  const uint32_t expected = le32(data);
  const int room = static_cast<int>((data[4] | data[5] << 8) % 2048);
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const size_t length = std::min(size - 6, UTrelkConnection::DATAGRAM_SIZE);
  const std::vector<uint8_t> datagram(data + 6, data + 6 + length);

  uint32_t sequence = 0xFFFFFFFF;
  const UTrelkConnection::Reply reply = UTrelkConnection::checkReply(datagram.data(), length, expected, sequence);
  if (length < UTrelkConnection::HEADER_SIZE) {
    if (reply != UTrelkConnection::Reply::SHORT || sequence != 0xFFFFFFFF) __builtin_trap();
  } else {
    if (sequence != le32(datagram.data() + 4)) __builtin_trap();
    const bool match = sequence == expected;
    if ((reply == UTrelkConnection::Reply::MATCH) != match) __builtin_trap();
    if (!match && reply != UTrelkConnection::Reply::OTHER_SEQUENCE) __builtin_trap();
  }

  // The copy-out runs on every datagram, also those the check would drop.
  std::vector<char> buffer(static_cast<size_t>(room) + 16, kSentinel);
  bool deviceError = true;
  const int n = UTrelkConnection::copyReply(datagram.data(), length, buffer.data(), room, deviceError);
  const bool fits = length >= UTrelkConnection::HEADER_SIZE &&
                    length - UTrelkConnection::HEADER_SIZE <= static_cast<size_t>(room);
  if (!fits) {
    if (n != -1 || !deviceError) __builtin_trap();
    for (char c : buffer)
      if (c != kSentinel) __builtin_trap();
    return 0;
  }
  const size_t body = length - UTrelkConnection::HEADER_SIZE;
  if (n != static_cast<int>(body)) __builtin_trap();
  for (size_t i = 0; i < body; ++i)
    if (static_cast<uint8_t>(buffer[i]) != datagram[UTrelkConnection::HEADER_SIZE + i]) __builtin_trap();
  for (size_t i = body; i < buffer.size(); ++i)
    if (buffer[i] != kSentinel) __builtin_trap();
  const bool flagged = body > 0 && (le32(datagram.data()) & UTrelkConnection::FLAG_DEVICE_ERROR) != 0;
  if (deviceError != flagged) __builtin_trap();
  return 0;
}

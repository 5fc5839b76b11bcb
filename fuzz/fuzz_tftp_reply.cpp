// A datagram checked as the reply a TFTP transfer waits for: the data block or the
// acknowledgement of the block named by its first two bytes. An accepted reply is exactly the
// packet the same block and payload make.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/tftp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t block = static_cast<uint16_t>(data[0] << 8 | data[1]);
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const std::vector<uint8_t> reply(data + 2, data + size);
  const uint8_t* payload = nullptr;
  size_t count = 0;
  if (tftp::isDataOf(reply.data(), reply.size(), block, payload, count)) {
    if (payload != reply.data() + tftp::kHeaderSize || count != reply.size() - tftp::kHeaderSize)
      __builtin_trap();
    if (tftp::dataPacket(block, payload, count) != reply) __builtin_trap();
  }
  if (tftp::isAckOf(reply.data(), reply.size(), block) != (tftp::ackPacket(block) == reply))
    __builtin_trap();
  // Whatever the bytes, the packets made of them read back.
  const std::vector<uint8_t> made = tftp::dataPacket(block, reply.data(), reply.size());
  if (!tftp::isDataOf(made.data(), made.size(), block, payload, count) || count != reply.size())
    __builtin_trap();
  return 0;
}

#pragma once
// TFTP packets of the "octet" mode, as devices speak them (big-endian 16-bit fields):
//   read request     | 1 | file name | 0 | "octet" | 0 |
//   write request    | 2 | file name | 0 | "octet" | 0 |
//   data             | 3 | block | 0..512 data bytes |
//   acknowledgement  | 4 | block |
//   error            | 5 | code | message | 0 |       (received only: never sent)
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tftp {

enum Opcode : uint16_t { kReadRequest = 1, kWriteRequest = 2, kData = 3, kAck = 4, kError = 5 };

constexpr size_t kBlockSize = 512;
constexpr size_t kHeaderSize = 4;
constexpr uint16_t kServerPort = 69;

std::vector<uint8_t> readRequest(const std::string& fileName);
std::vector<uint8_t> writeRequest(const std::string& fileName);
// Header and `count` bytes of `data`.
std::vector<uint8_t> dataPacket(uint16_t block, const uint8_t* data, size_t count);
std::vector<uint8_t> ackPacket(uint16_t block);

// A data packet (4 to 516 bytes, opcode 3) of block `block`; its payload in `payload`. A longer
// one is refused: no device sends more than a block, and its length would end the transfer.
[[nodiscard]] bool isDataOf(const uint8_t* reply, size_t size, uint16_t block,
                            const uint8_t*& payload, size_t& count);
// Exactly an acknowledgement of `block`.
[[nodiscard]] bool isAckOf(const uint8_t* reply, size_t size, uint16_t block);

}  // namespace tftp

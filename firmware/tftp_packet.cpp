#include "firmware/tftp_packet.h"

#include <algorithm>

#include "util/big_endian.h"

namespace tftp {

namespace {

const char kMode[] = "octet";

// Opcode, file name, 0, mode with its 0. Sized once: GCC's optimiser warns falsely about a
// vector grown from two bytes by insert.
std::vector<uint8_t> request(Opcode opcode, const std::string& fileName) {
  std::vector<uint8_t> packet(2 + fileName.size() + 1 + sizeof(kMode));
  trelk::storeBe16(packet.data(), opcode);
  auto at = std::copy(fileName.begin(), fileName.end(), packet.begin() + 2);
  *at++ = 0;
  std::copy(kMode, kMode + sizeof(kMode), at);
  return packet;
}

}  // namespace

std::vector<uint8_t> readRequest(const std::string& fileName) {
  return request(kReadRequest, fileName);
}

std::vector<uint8_t> writeRequest(const std::string& fileName) {
  return request(kWriteRequest, fileName);
}

std::vector<uint8_t> dataPacket(uint16_t block, const uint8_t* data, size_t count) {
  std::vector<uint8_t> packet(kHeaderSize + count);
  trelk::storeBe16(packet.data(), kData);
  trelk::storeBe16(packet.data() + 2, block);
  if (count) std::copy(data, data + count, packet.begin() + kHeaderSize);
  return packet;
}

std::vector<uint8_t> ackPacket(uint16_t block) {
  std::vector<uint8_t> packet(kHeaderSize);
  trelk::storeBe16(packet.data(), kAck);
  trelk::storeBe16(packet.data() + 2, block);
  return packet;
}

bool isDataOf(const uint8_t* reply, size_t size, uint16_t block, const uint8_t*& payload,
              size_t& count) {
  if (size < kHeaderSize || size > kHeaderSize + kBlockSize || trelk::loadBe16(reply) != kData ||
      trelk::loadBe16(reply + 2) != block)
    return false;
  payload = reply + kHeaderSize;
  count = size - kHeaderSize;
  return true;
}

bool isAckOf(const uint8_t* reply, size_t size, uint16_t block) {
  return size == kHeaderSize && trelk::loadBe16(reply) == kAck &&
         trelk::loadBe16(reply + 2) == block;
}

}  // namespace tftp

#include "firmware/marshal.h"

#include "util/big_endian.h"

void LittleEndianMarshal::writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const {
  trelk::storeLe16(buffer + offset, value);
}
void LittleEndianMarshal::writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const {
  trelk::storeLe32(buffer + offset, value);
}
uint16_t LittleEndianMarshal::readUint16(const uint8_t* buffer, uint32_t offset) const {
  return trelk::loadLe16(buffer + offset);
}
uint32_t LittleEndianMarshal::readUint32(const uint8_t* buffer, uint32_t offset) const {
  return trelk::loadLe32(buffer + offset);
}

void BigEndianMarshal::writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const {
  trelk::storeBe16(buffer + offset, value);
}
void BigEndianMarshal::writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const {
  trelk::storeBe32(buffer + offset, value);
}
uint16_t BigEndianMarshal::readUint16(const uint8_t* buffer, uint32_t offset) const {
  return trelk::loadBe16(buffer + offset);
}
uint32_t BigEndianMarshal::readUint32(const uint8_t* buffer, uint32_t offset) const {
  return trelk::loadBe32(buffer + offset);
}

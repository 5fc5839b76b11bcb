#pragma once
// Byte order of a device's info file and image words. The caller has checked that
// offset + width lies inside the buffer; nothing here checks it.
#include <cstdint>

class Marshal {
 public:
  virtual ~Marshal() = default;
  virtual void writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const = 0;
  virtual void writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const = 0;
  virtual uint16_t readUint16(const uint8_t* buffer, uint32_t offset) const = 0;
  virtual uint32_t readUint32(const uint8_t* buffer, uint32_t offset) const = 0;
};

// Least significant byte first.
class LittleEndianMarshal : public Marshal {
 public:
  void writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const override;
  void writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const override;
  uint16_t readUint16(const uint8_t* buffer, uint32_t offset) const override;
  uint32_t readUint32(const uint8_t* buffer, uint32_t offset) const override;
};

// Most significant byte first.
class BigEndianMarshal : public Marshal {
 public:
  void writeUint16(uint8_t* buffer, uint32_t offset, uint16_t value) const override;
  void writeUint32(uint8_t* buffer, uint32_t offset, uint32_t value) const override;
  uint16_t readUint16(const uint8_t* buffer, uint32_t offset) const override;
  uint32_t readUint32(const uint8_t* buffer, uint32_t offset) const override;
};

#pragma once
// The fixed header that begins every packet, with the connection identifier inside it.
//
//  offset size field
//   0      4   TSI client part
//   4      4   TSI server part
//   8      1   type
//   9      1   version
//  10      1   reserved (retransmission count in bits 0-2, bits 3-7 carried unchanged)
//  11      1   flags
//  12      2   sequence
//  14      2   total length of the packet: header, payloads and any integrity tail
//  16      8   TSI controller part, only with flag 0x80
//  16/24   2   tag, only with flag 0x40 (after the controller part when both are present)
//
// All integers big-endian. A plain value: no threads, no locks, no allocation.
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "util/buffer.h"
#include "util/tsi.h"

namespace trelk {

class Header {
 public:
  enum type_t : uint8_t {
    SP_ATTACH = 1,
    SP_AUTH = 2,
    SP_ALIVE = 3,
    SP_DETACH = 4,
    CP_REQ_SP = 11,
    CP_CONN_SP = 12,
    CP_DISC_SP = 13,
    GW_CONN = 21,
    DATA = 22,
    GW_CONN_U = 23,
    PROBE = 30,
    STATS = 31,
    // Device packets: bit 0x80 set.
    U_INVITE = 128,
    U_ATTACH = 129,
    U_ALIVE = 130,
    U_CONNECT = 131,
    U_DEBUG = 132,
    U_PUSH = 133,
  };

  static constexpr uint8_t FLAG_RESPONSE = 0x01;
  static constexpr uint8_t FLAG_EXCEPTION = 0x02;
  static constexpr uint8_t FLAG_TAG = 0x40;
  static constexpr uint8_t FLAG_CONTROLLER = 0x80;
  // Bits with no meaning: carried unchanged and printed in hexadecimal.
  static constexpr uint8_t FLAGS_UNNAMED = 0x3C;

  static constexpr size_t FIXED_LENGTH = 16;
  static constexpr size_t CONTROLLER_LENGTH = 8;
  static constexpr size_t TAG_LENGTH = 2;
  static constexpr int CURRENT_VERSION = 2;

  // Every field zero.
  Header() = default;
  // TSI zero, reserved 0. Flag 0x80 for the types that carry a controller part; else flag 0x40
  // with the tag for DATA with a non-zero tag; else no flag and the tag is dropped. The length
  // is the header length these flags give.
  Header(type_t type, uint16_t sequence, uint8_t version, uint16_t tag);

  TSI& tsi() { return tsi_; }
  const TSI& tsi() const { return tsi_; }
  type_t type() const { return type_; }
  uint8_t version() const { return version_; }
  uint8_t flags() const { return flags_; }
  uint16_t sequence() const { return sequence_; }
  uint16_t tag() const { return tag_; }
  uint16_t length() const { return length_; }

  void setVersion(uint8_t version) { version_ = version; }
  // Keeps the low 16 bits.
  void setTotalLength(size_t length) { length_ = static_cast<uint16_t>(length); }
  void modifyFlags(uint8_t set, uint8_t clear) {
    flags_ = static_cast<uint8_t>((flags_ & ~clear) | set);
  }
  void resetFlags(uint8_t flags) { flags_ = flags; }

  // The retransmission count lives in bits 0-2 of the reserved byte; count & 7 is stored.
  void setRetrans(uint8_t count) {
    reserved_ = static_cast<uint8_t>((reserved_ & 0xF8) | (count & 7));
  }
  uint8_t retrans() const { return reserved_ & 7; }
  uint8_t getRetrans() const { return retrans(); }
  bool isReservedNonZero() const { return reserved_ != 0; }

  // 16, 18, 24 or 26, from the flags.
  size_t calculateHeaderLength() const {
    return FIXED_LENGTH + ((flags_ & FLAG_CONTROLLER) ? CONTROLLER_LENGTH : 0) +
           ((flags_ & FLAG_TAG) ? TAG_LENGTH : 0);
  }

  // Reads a header at the cursor of a buffer that holds exactly one packet: the length field
  // must equal the bytes left from the cursor. On success the cursor stands on the first payload
  // byte. On failure (short buffer, length mismatch, announced field missing) false, the cursor
  // back where it was, and the fields read so far keep their values.
  [[nodiscard]] bool decode(const IBuffer& in);
  // Writes the wire layout; false at the first field that does not fit, with the cursor left
  // behind what was written (the packet's encoder rewinds).
  [[nodiscard]] bool encode(OBuffer& out) const;

  // The type's name, "Unknown" for codes without one.
  const char* strtype() const { return typeName(type_); }
  static const char* typeName(uint8_t code);
  // "Response" with flag 0x01, else "Request".
  const char* strreqrsp() const;

  static bool isVersionCurrent(int v) { return v == CURRENT_VERSION; }
  // The versions accepted by the configuration keys protocolInitiatorVersion and
  // protocolResponderVersion, where 0 stands for the current version.
  static bool isVersionValidInitiator(int v);
  static bool isVersionValidResponder(int v);

 private:
  TSI tsi_;
  type_t type_ = static_cast<type_t>(0);
  uint8_t version_ = 0;
  uint8_t reserved_ = 0;
  uint8_t flags_ = 0;
  uint16_t sequence_ = 0;
  uint16_t length_ = 0;
  uint16_t tag_ = 0;
};

// One line without a line end, for example
// "==== Packet  : DATA Request L=18 (1.2.0) l=18 v=2 s=7 f=T t=0x5".
std::ostream& operator<<(std::ostream& os, const Header& header);

}  // namespace trelk

#pragma once
// One STUN attribute and the attributes the NAT analysis reads or writes.
//
// Wire form: type (u16), length (u16, the value's size without padding), the value, then zero
// bytes until the position, counted from the first byte of the message, is a multiple of 4.
//
// Address form of a value:
//   0  u8   ignored
//   1  u8   family: 1 IPv4, 2 IPv6
//   2  u16  port
//   4  4|16 address; bytes after it are ignored
// The XOR form XORs port and address with cookie (big-endian) | transaction id of the message
// that carries the attribute: the port with key bytes 0-1, IPv4 with 0-3, IPv6 with 0-15.
#include <cstdint>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

#include "util/buffer.h"

namespace trelk {
namespace stun {

class StunMessage;

namespace attr {
constexpr uint16_t MAPPED_ADDRESS = 0x0001;
constexpr uint16_t CHANGE_REQUEST = 0x0003;
constexpr uint16_t CHANGED_ADDRESS = 0x0005;
constexpr uint16_t XOR_MAPPED_ADDRESS = 0x0020;
constexpr uint16_t OTHER_ADDRESS = 0x802C;
}  // namespace attr

// The longest value the 16-bit length field can describe.
constexpr size_t kMaxValueSize = 0xFFFF;

struct StunAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without padding

  // Writes the attribute and its zero padding. False, with nothing written, when the room does
  // not suffice or the value is longer than its 16-bit length field can say.
  [[nodiscard]] bool encode(OBuffer& out) const;
  // Reads type, length and value, not the padding. False when any of them is short; then the
  // reader has not moved and the attribute is unchanged.
  [[nodiscard]] bool decode(const IBuffer& in);

  bool operator==(const StunAttribute& o) const { return type == o.type && value == o.value; }
  bool operator!=(const StunAttribute& o) const { return !(*this == o); }
};

// The bytes the value and its padding take after the 4-byte attribute header.
inline size_t paddedSize(size_t valueSize) { return (valueSize + 3) & ~size_t{3}; }

class StunAttributeChangeRequest {
 public:
  // CHANGE-REQUEST whose u32 value is 0x02 for a changed port OR 0x04 for a changed address.
  static StunAttribute create(bool changePort, bool changeIp);
};

class StunAttributeAddress {
 public:
  // The endpoint of an address-form value; empty for a family other than 1 or 2 or a short
  // value. The attribute's type is not checked.
  static boost::optional<boost::asio::ip::udp::endpoint> parse(const StunAttribute& attribute);
};

class StunAttributeXorAddress {
 public:
  // The endpoint of an XOR-form value keyed by `message`; empty as for StunAttributeAddress.
  static boost::optional<boost::asio::ip::udp::endpoint> parse(const StunAttribute& attribute,
                                                               const StunMessage& message);
};

}  // namespace stun
}  // namespace trelk

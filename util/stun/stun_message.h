#pragma once
// One STUN message as the NAT analysis sends and reads it. A value type: requests copy it and
// every handler gets its own copy.
//
// Wire form (big-endian):
//   0   u16  message type
//   2   u16  message length: bytes after this 20-byte header
//   4   u32  cookie
//   8   12   transaction id
//   20  ...  attributes, each padded to a multiple of 4 (stun_attribute.h)
//
// The codec checks lengths only. A foreign cookie, any type and any id decode; the header's
// length is not used to bound the attributes, which run until the bytes do; matching answers to
// requests is the socket's business.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/optional.hpp>

#include "util/stun/stun_attribute.h"
#include "util/stun/transaction_id.h"

namespace trelk {
namespace stun {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr size_t kHeaderSize = 20;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccessResponse = 0x0101;

class StunMessage {
 public:
  // Cookie 0x2112A442, a fresh random transaction id, type 0, no attributes.
  StunMessage();

  // The wire bytes. The length field holds the low 16 bits of the attributes' size.
  std::vector<uint8_t> encode() const;

  // Fills the message from `size` bytes and returns true in every case:
  // - header fields that cannot be read keep the values they had;
  // - attributes are read only after a complete header, each appended to those already there,
  //   until one is cut short (it is dropped) or the bytes end; padding is skipped whatever its
  //   bytes. Zero bytes after the last attribute read as type-0 attributes, one per 4 bytes.
  [[nodiscard]] bool decode(const uint8_t* data, size_t size);
  [[nodiscard]] bool decode(const std::vector<uint8_t>& bytes) { return decode(bytes.data(), bytes.size()); }

  // A copy of the first attribute of `type`.
  boost::optional<StunAttribute> findAttribute(uint16_t type) const;

  uint32_t cookie;
  TransactionId transactionId;
  uint16_t type;
  std::vector<StunAttribute> attributes;
};

class StunMessageBindingRequest {
 public:
  // A Binding Request with a fresh id and exactly one CHANGE-REQUEST: 28 bytes on the wire.
  static StunMessage create(bool changePort, bool changeIp);
};

}  // namespace stun
}  // namespace trelk

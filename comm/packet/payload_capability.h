#pragma once
// The CAPABILITY payload (0x3B, optional-flagged): one PeerCapability. Body after the 4-byte
// payload header, big-endian:
//
//  offset size field
//   0      1   type of the record; 0 is the only one defined
//   1      4   value bits
//   5      4   mask: which bits are stated
//   9      2   count of codes, only when there are codes
//  11      2n  the data-encryption codes
//
// Length 13 without codes, 15 + 2n with n codes.
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "comm/packet/payload.h"
#include "comm/packet/peer_capability.h"

namespace trelk {

class PayloadCapability : public Payload {
 public:
  // An empty set, length 13, ENCODABLE.
  PayloadCapability();
  // DECODED once type, bits and mask are read and the count matches the 16-bit words after it.
  // A record of an unknown type is taken with nothing stated. On failure the set holds what was
  // read of the fixed fields (nothing when they are short) and the body's cursor is unmoved.
  explicit PayloadCapability(const IBuffer& body);
  ~PayloadCapability() override;

  // A copy of the set; the length follows its codes.
  void setCapability(const PeerCapability& capability);

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The held set, whatever the state; true.
  bool getCapabilities(PeerCapability& capabilities) const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  PeerCapability capability_;
};

}  // namespace trelk

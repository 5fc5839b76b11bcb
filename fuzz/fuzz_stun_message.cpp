// A received datagram read as a STUN answer: decoded, its addresses read, encoded again; the
// second decode must give back what the first one found.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/stun/stun_attribute.h"
#include "util/stun/stun_message.h"
#include "util/stun/stun_utils.h"

using trelk::stun::StunAttribute;
using trelk::stun::StunMessage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const std::vector<uint8_t> datagram(data, data + size);
  StunMessage message;
  if (!message.decode(datagram)) __builtin_trap();  // decoding never fails

  (void)trelk::stun::StunUtils::getMappedAddress(message);
  (void)trelk::stun::StunUtils::getXorMappedAddress(message);
  (void)trelk::stun::StunUtils::getChangedAddress(message);
  size_t length = 0;
  for (const StunAttribute& a : message.attributes) {
    if (a.value.size() > trelk::stun::kMaxValueSize) __builtin_trap();
    (void)trelk::stun::StunAttributeAddress::parse(a);
    (void)trelk::stun::StunAttributeXorAddress::parse(a, message);
    length += 4 + trelk::stun::paddedSize(a.value.size());
  }

  const std::vector<uint8_t> encoded = message.encode();
  if (encoded.size() != trelk::stun::kHeaderSize + length) __builtin_trap();
  StunMessage again;
  if (!again.decode(encoded)) __builtin_trap();
  if (again.type != message.type || again.cookie != message.cookie ||
      again.transactionId != message.transactionId || again.attributes != message.attributes) {
    __builtin_trap();
  }
  if (again.encode() != encoded) __builtin_trap();
  return 0;
}

#pragma once
// Encoding of payloads whose body size follows their content (texts, entries, extra bytes).
#include <cstdint>

#include "comm/packet/payload.h"

namespace trelk {

// The header and then body(out), as one record: true only when both were written and the bytes
// written are exactly payload.length(). Otherwise the cursor goes back to where the payload
// began. A body that the 16-bit length field cannot describe, or that differs from the length a
// received payload declared, would misalign every payload after it.
template <typename Body>
[[nodiscard]] bool encodeSized(const Payload& payload, OBuffer& out, Body body) {
  uint8_t* const begin = out.getPos();
  if (payload.encodeHeader(out) && body(out) &&
      static_cast<size_t>(out.getPos() - begin) == payload.length()) {
    return true;
  }
  (void)out.goBack(begin);
  return false;
}

}  // namespace trelk

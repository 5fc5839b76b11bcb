#pragma once
// The identifier of one peer connection: the parts chosen by the client peer, the server peer
// and a controller. The packet header carries it; the runtime base prints it.
#include <cstdint>
#include <iosfwd>

namespace trelk {

struct TSI {
  uint32_t cp = 0;  // client-peer part
  uint32_t sp = 0;  // server-peer part
  uint64_t co = 0;  // controller part

  bool operator==(const TSI& other) const {
    return cp == other.cp && sp == other.sp && co == other.co;
  }
  bool operator!=(const TSI& other) const { return !(*this == other); }
};

// "(" client "." server "." controller ")", all in decimal.
std::ostream& operator<<(std::ostream& os, const TSI& tsi);

}  // namespace trelk

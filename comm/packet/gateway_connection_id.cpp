#include "comm/packet/gateway_connection_id.h"

#include <ostream>

#include <openssl/rand.h>

#include "base/log.h"

namespace trelk {

void GatewayConnectionId::generateId() {
  std::vector<uint8_t> fresh(SIZE);
  const int result = RAND_bytes(fresh.data(), static_cast<int>(fresh.size()));
  if (result != 1) {
    TLOG_WARN << "Rand bytes returned: " << result << ". status 1 was expected.";
    // A failed generator may leave anything behind; an all-zero id at least shows as such.
    fresh.assign(SIZE, 0);
  }
  id_.swap(fresh);
}

bool GatewayConnectionId::decode(const IBuffer& in) { return in.read(id_, SIZE); }

bool GatewayConnectionId::encode(OBuffer& out) const { return out.write(id_); }

std::string GatewayConnectionId::toString() const {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * id_.size());
  for (uint8_t b : id_) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id) {
  return os << "GatewayConnectionId " << BufPH(id.bytes().data(), id.bytes().size(), 0);
}

}  // namespace trelk

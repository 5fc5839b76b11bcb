#include "util/stun/transaction_id.h"

#include <ostream>

#include <openssl/rand.h>

#include "base/log.h"
#include "crypto/random.h"
#include "util/buffer.h"

namespace trelk {
namespace stun {

void TransactionId::init() {
  if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) == 1) return;
  // The public generator falls back to a local engine, so ids still differ.
  TLOG_ERROR << "RAND_bytes failed for a STUN transaction id";
  (void)Random(false).random(bytes_.data(), bytes_.size());
}

std::ostream& operator<<(std::ostream& os, const TransactionId& id) {
  return os << "TransactionId: " << BufPHShort(id.bytes().data(), id.bytes().size());
}

}  // namespace stun
}  // namespace trelk

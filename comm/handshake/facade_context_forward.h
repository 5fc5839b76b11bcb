#pragma once
// The handshake context of a role that stands between two peers and passes their packets on.
// Its crypto context is a forwarder: the handshake readers then accept CRYPTO payloads they
// cannot open and skip every check that needs their content or the connection's keys, which
// only the two peers hold. Any other context keeps every check.
#include "comm/handshake/facade_context.h"

namespace trelk {

class FacadeContextForward : public FacadeContext {
 public:
  FacadeContextForward(const TSI& tsi, unsigned doublingLimit) : FacadeContext(tsi, doublingLimit) {
    crypto_->forwarder = true;
  }
  ~FacadeContextForward() override = default;
};

}  // namespace trelk

#include "comm/handshake/facade_context_connect.h"

#include <ostream>

#include "base/log.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

namespace {
constexpr unsigned CONNECT_DOUBLING_LIMIT = 2;
// Direct connection and fallback are allowed until the peer says otherwise.
constexpr uint32_t ASSUMED_PEER_BITS = 0x3;
}  // namespace

FacadeContextConnect::FacadeContextConnect(const TSI& t) : FacadeContext(t, CONNECT_DOUBLING_LIMIT) {
  peerCapabilities.set(0, ASSUMED_PEER_BITS, ASSUMED_PEER_BITS);
}

FacadeContextConnect::~FacadeContextConnect() = default;

bool FacadeContextConnect::getPeerCapabilities(PeerCapability& out) {
  out = peerCapabilities;
  return true;
}

void FacadeContextConnect::setOtherPeerEnableMicroFB() { peerCapabilities.setCapability(PeerCapability::FB_U, true); }

void FacadeContextConnect::setOtherPeerAllowHandshakeU() {
  peerCapabilities.setCapability(PeerCapability::CL_U, true);
}

bool FacadeContextConnect::useAsyncPeer() const {
  bool value = false;
  return peerCapabilities.getCapability(PeerCapability::ASYNC, value) && value;
}

std::ostream& FacadeContextConnect::print(std::ostream& os, const std::string& name, const std::string& state) const {
  FacadeContext::print(os, name, state);
  os << "\n"
     << "    this_end   = private= " << this_end.Private() << "  global= " << this_end.Global() << "\n"
     << "    other_end  = private= " << other_end.Private() << "  global= " << other_end.Global();
  return os;
}

}  // namespace trelk

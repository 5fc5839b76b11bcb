#pragma once
// The handshake context of a connect (client and server peer): the peer's capabilities, the
// device descriptions, both sides' IPX data, the NOTIFY code that ended the handshake and the
// relay gateway's connection id.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "comm/handshake/facade_context.h"
#include "comm/packet/gateway_connection_id.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/peer_capability.h"
#include "util/micro_info.h"

namespace trelk {

class FacadeContextConnect : public FacadeContext {
 public:
  // doublingLimit 2; the peer stated as allowing direct connection and fallback.
  explicit FacadeContextConnect(const TSI& tsi);
  ~FacadeContextConnect() override;

  void ipxPeer(const IPXdata& ipx) override { other_end = ipx; }
  bool getPeerCapabilities(PeerCapability& out) override;
  void setOtherPeerEnableMicroFB() override;
  void setOtherPeerAllowHandshakeU() override;
  virtual GatewayConnectionId& gwConnId() { return gwConnId_; }
  virtual void setGwConnId(GatewayConnectionId id) { gwConnId_ = id; }

  // Capability bit 8 when the peer stated it, else false.
  bool useAsyncPeer() const;

  using FacadeContext::print;
  // The base dump and the two IPX lines.
  std::ostream& print(std::ostream& os, const std::string& name, const std::string& state) const;

  PeerCapability peerCapabilities;
  bool asyncDialogue = false;
  MicroInfo microInfo;
  IPXdata this_end;
  IPXdata other_end;
  uint32_t notifyCode = 0;

 private:
  GatewayConnectionId gwConnId_;

 public:
  PeerCapability::p2pEncryption_t p2pEncryption = 0;
};

}  // namespace trelk

#pragma once
// The facade with which a controller passes a packet on: a byte copy of what it received (the
// first request of the client peer with the controller's part of the session identifier filled
// in), or the refusal it answers a client peer with when the server peer cannot be found. Never
// retransmitable: the controller resends only when a peer repeats itself.
#include <memory>

#include "comm/handshake/facade.h"

namespace trelk {

class FacadeContextCO_CP_SP;

class FacadeSender : public Facade {
 public:
  // The packet to send for the context's state, made from the received packet pck; no packet
  // when the context's state does not allow one or the copy cannot be made.
  FacadeSender(FacadeContextCO_CP_SP& ctx, std::shared_ptr<Packet> pck);
  ~FacadeSender() override;

  // The packet becomes an encoded copy of pck's received bytes; false, with the packet
  // unchanged, when pck holds no received bytes whose header decodes.
  [[nodiscard]] bool transferPacket(std::shared_ptr<Packet> pck);
};

}  // namespace trelk

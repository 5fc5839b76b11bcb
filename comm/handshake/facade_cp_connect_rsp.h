#pragma once
// The answer to CP_CONN_SP: the device's IPX data, the relay gateways and optionally syslog
// settings, encrypted for the client and protected by the server proof, a keyed hash over both
// certificates, the request as sent and the answer itself. A refusal is a NOTIFY in the clear.
// The server peer builds it; the client reads and verifies it.
#include <memory>

#include "comm/handshake/facade.h"
#include "comm/packet/ipx_data.h"

namespace trelk {

class FacadeContext;
class FacadeContextSP_CP;

class FacadeImplCPConnectRsp : public FacadeImpl {
 public:
  // Reads a received answer (sequence seqI); valid for a refusal with NOTIFY and no CRYPTO
  // payload, or when the server proof matches. Under a forwarder crypto context, which opens
  // nothing, a top-level CRYPTO and VERIFY payload are enough: IPX, gateway and proof stay
  // unchecked (and the context's IPX untouched) for the client to judge.
  FacadeImplCPConnectRsp(std::shared_ptr<Packet> pck, FacadeContext& ctx);
  // Builds the answer to the request packet for the context's access failure; no packet when
  // it cannot be built.
  FacadeImplCPConnectRsp(FacadeContextSP_CP& context, std::shared_ptr<Packet> request, const IPXdata& own);
};

}  // namespace trelk

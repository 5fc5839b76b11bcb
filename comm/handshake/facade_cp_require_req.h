#pragma once
// CP_REQ_SP, the first request of the connect handshake: the device asked for (SP_ID), the
// client's certificate (CERT), its program version (VERSION) and capability set (CAPABILITY),
// all in the clear. The client builds it; the server peer reads it.
#include <memory>
#include <string>

#include "comm/handshake/facade.h"
#include "comm/packet/payload_typed_buf.h"

namespace trelk {

class FacadeContext;
class FacadeContextCP_SP;

class FacadeImplCPRequireReq : public FacadeImpl {
 public:
  // Builds and encodes the request; no packet for an empty device name, a client part 0 or
  // without the own certificate.
  FacadeImplCPRequireReq(FacadeContextCP_SP& ctx, PayloadSPId::type_t type, const std::string& spId);
  // Reads a received request (sequence seqR); valid when SP_ID and CERT stand outside every
  // CRYPTO payload.
  FacadeImplCPRequireReq(std::shared_ptr<Packet> packet, FacadeContext& context);
};

// The first payload of the type when it stands outside every CRYPTO payload, else empty.
std::shared_ptr<Payload> clearPayload(const Packet& packet, Payload::type_t type);

}  // namespace trelk

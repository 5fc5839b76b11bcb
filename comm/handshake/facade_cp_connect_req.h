#pragma once
// CP_CONN_SP, the second request of the connect handshake. The client hands over its half of the
// key material inside IPX, encrypted for the basestation; signs the basestation's challenge
// behind a fixed prefix; and proves with a keyed hash over both certificates, its version and
// capabilities and the request itself that it holds the key material derived from both halves.
// The client builds it; the server peer reads and checks it and completes the same material.
#include <memory>

#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade.h"
#include "comm/packet/ipx_data.h"

namespace trelk {

class FacadeContext;
class FacadeContextCP_SP;

class FacadeImplCPConnectReq : public FacadeImpl {
 public:
  // Builds the request on the accepted first answer; no packet without the answer's challenge,
  // when the strong generator fails, without both certificates or when encoding fails.
  FacadeImplCPConnectReq(FacadeContextCP_SP& ctx, boost::shared_ptr<Facade>& answer, const IPXdata& ownIpx);
  // Reads a received request (sequence seqR) and checks it; valid once the client's proof
  // matches. The key material is complete from the challenge check on. Under a forwarder crypto
  // context the checks that need the opened CRYPTO payloads or the keys are skipped.
  FacadeImplCPConnectReq(std::shared_ptr<Packet> packet, FacadeContext& context);
};

}  // namespace trelk

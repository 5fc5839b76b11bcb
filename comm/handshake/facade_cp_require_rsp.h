#pragma once
// The answer to CP_REQ_SP. Accepting: the server's certificate and a fresh 32-byte challenge in
// the clear, its capabilities, the STUN server, the device descriptions and its version. Refusing:
// a NOTIFY and the version. Nothing of it is signed or encrypted: what it says is not
// authenticated until the connect exchange's proof has been checked.
#include <memory>

#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade.h"

namespace trelk {

class FacadeContext;
class FacadeContextSP_CP;

class FacadeImplCPRequireRsp : public FacadeImpl {
 public:
  static constexpr size_t CHALLENGE_LENGTH = 32;

  // Reads the answer (sequence seqI): valid with a NOTIFY anywhere, or with a NONCE and a
  // parsable CERT both outside every CRYPTO payload.
  FacadeImplCPRequireRsp(std::shared_ptr<Packet> pck, FacadeContext& ctx);
  // Builds the answer to the request facade's packet by the context's access failure (0 accepts,
  // 1-10 refuse with their NOTIFY, stored as notifyCode; any other builds nothing); no packet
  // without the own certificate, a server part 0 or a challenge from the strong generator.
  FacadeImplCPRequireRsp(FacadeContextSP_CP& context, boost::shared_ptr<Facade>& request);
};

}  // namespace trelk

#include "comm/handshake/facade_cp_require_req.h"

#include "base/log.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/handshake_capability.h"
#include "comm/packet/payload_version.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

std::shared_ptr<Payload> clearPayload(const Packet& packet, Payload::type_t type) {
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> payload = packet.getPayload(type, container, 0);
  return container ? nullptr : payload;
}

FacadeImplCPRequireReq::FacadeImplCPRequireReq(FacadeContextCP_SP& ctx, PayloadSPId::type_t type,
                                               const std::string& spId) {
  if (spId.empty()) return;
  // The packet's constructor treats part 0 as a programming error; a wrapped connect-id
  // counter can produce it, so it is refused here instead.
  if (ctx.tsi.cp == 0) {
    TLOG_ERROR << ctx.tsi << " Illegal client part 0 for CP_REQ_SP";
    return;
  }
  auto pck = std::make_shared<Packet>(ctx.proposedVersion, Header::CP_REQ_SP, ctx.tsi.cp);
  (void)pck->insertPayload(std::make_shared<PayloadSPId>(type, spId));
  const std::shared_ptr<Certificate>& own = ctx.crypto()->localCertificate;
  if (!own) {
    TLOG_ERROR << "No ClientPeer certificate found in context";
    return;
  }
  (void)pck->insertPayload(std::make_shared<PayloadCert>(own));
  (void)pck->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::CP)));
  (void)pck->insertPayload(createCapabilityPayload(ctx.asyncDialogue, ctx.p2pEncryption, true, 0, false, 0));
  if (pck->encode()) packet = pck;
}

FacadeImplCPRequireReq::FacadeImplCPRequireReq(std::shared_ptr<Packet> pck, FacadeContext& context) {
  if (!receivePck(context, pck, Header::CP_REQ_SP, false, nullptr)) return;
  if (!clearPayload(*pck, Payload::SP_ID)) {
    TLOG_ERROR << "ServerPeer ID missing";
    return;
  }
  if (!clearPayload(*pck, Payload::CERT)) {
    TLOG_ERROR << "ClientPeer Certificate is missing";
    return;
  }
  valid = true;
}

}  // namespace trelk

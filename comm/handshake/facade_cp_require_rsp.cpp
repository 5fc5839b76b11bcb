#include "comm/handshake/facade_cp_require_rsp.h"

#include <array>

#include "base/configuration_impl.h"
#include "base/log.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/handshake/facade_cp_require_req.h"
#include "comm/handshake/handshake_capability.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_version.h"
#include "crypto/random.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

namespace {

// The NOTIFY that refuses a CP_REQ_SP for an access failure; 0 for a failure that gets no answer.
// Only a refused client certificate differs from the context's table: the client's
// certificate, not the server's, is what failed here.
uint32_t refusalCode(FacadeContext::accessFailure_t failure) {
  if (failure < 1 || failure > 10) return 0;
  return failure == 3 ? static_cast<uint32_t>(PayloadNotify::ERROR_CP_CERTIFICATE) : FacadeContext::notifyCodeOf(failure);
}

// CERT, NONCE, CAPABILITY, EP, the descriptions, in this order; false when no challenge could be
// drawn.
bool fillAcceptance(Packet& answer, FacadeContextSP_CP& context, const std::shared_ptr<Certificate>& own) {
  (void)answer.insertPayload(std::make_shared<PayloadCert>(own));
  std::array<uint8_t, FacadeImplCPRequireRsp::CHALLENGE_LENGTH> challenge{};
  Random strong(true);
  if (!strong.random(challenge.data(), challenge.size())) {
    TLOG_ERROR << context.tsi << " Can't create server challenge";
    return false;
  }
  (void)answer.insertPayload(std::make_shared<PayloadNonce>(challenge.size(), challenge.data()));
  (void)answer.insertPayload(createCapabilityPayload(context.asyncDialogue, context.p2pEncryption, true,
                                                     context.group, context.groupUdp, context.microCryptoCode));
  (void)answer.insertPayload(std::make_shared<PayloadEP>(context.stunServerEndpoint));
  for (const auto& entry : context.microInfo) {
    (void)answer.insertPayload(std::make_shared<PayloadDescr>(entry.first, entry.second));
  }
  return true;
}

}  // namespace

FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(std::shared_ptr<Packet> pck, FacadeContext& ctx) {
  if (!receivePck(ctx, pck, Header::CP_REQ_SP, true, nullptr)) return;
  std::shared_ptr<Payload> container;
  if (pck->getPayload(Payload::NOTIFY, container, 0)) {
    valid = true;
    return;
  }
  if (!clearPayload(*pck, Payload::NONCE)) {
    TLOG_ERROR << "Server Challenge Missing";
    return;
  }
  std::shared_ptr<Payload> cert = clearPayload(*pck, Payload::CERT);
  if (!cert || !cert->hasCert()) {
    TLOG_ERROR << "Server Certificate missing";
    return;
  }
  valid = true;
}

FacadeImplCPRequireRsp::FacadeImplCPRequireRsp(FacadeContextSP_CP& context, boost::shared_ptr<Facade>& request) {
  const std::shared_ptr<Packet> req = request ? request->packet : nullptr;
  const std::shared_ptr<Certificate> own = context.crypto()->localCertificate;
  if (!own || (own->getDER().empty() && own->getX509() == nullptr)) {
    TLOG_M(FACADE, LogMask::ERR) << "No ServerPeer certificate found in context";
    return;
  }
  if (!req) return;
  // The packet's constructor treats part 0 as a programming error; an owner may still pass it.
  if (context.tsi.sp == 0) {
    TLOG_ERROR << context.tsi << " Illegal server part 0 for the CP_REQ_SP answer";
    return;
  }
  auto answer = std::make_shared<Packet>(context.protocolVersion, req, static_cast<uint32_t>(context.tsi.sp));
  if (context.failure == 0) {
    if (!fillAcceptance(*answer, context, own)) return;
  } else {
    const uint32_t code = refusalCode(context.failure);
    if (code == 0) return;
    const std::array<uint8_t, 2> versions{static_cast<uint8_t>(ConfigurationImpl::PROTOCOL_VERSION_LOWEST),
                                          static_cast<uint8_t>(ConfigurationImpl::PROTOCOL_VERSION_HIGHEST)};
    const bool withVersions = code == PayloadNotify::ERROR_PROTOCOL_VERSION;
    (void)answer->insertPayload(
        std::make_shared<PayloadNotify>(code, withVersions ? versions.size() : 0, withVersions ? versions.data() : nullptr));
    context.notifyCode = code;
  }
  (void)answer->insertPayload(std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::SP)));
  if (answer->encode()) packet = answer;
}

}  // namespace trelk

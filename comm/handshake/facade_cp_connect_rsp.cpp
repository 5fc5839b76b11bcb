#include "comm/handshake/facade_cp_connect_rsp.h"

#include "base/log.h"
#include "comm/handshake/facade_context_sp_cp.h"
#include "comm/handshake/handshake_proof.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payload_verify.h"
#include "crypto/keyed_hash.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

namespace {

// The NOTIFY that refuses a CP_CONN_SP for an access failure.
uint32_t refusalCode(FacadeContext::accessFailure_t failure) {
  switch (failure) {
    case 2: return PayloadNotify::ERROR_CP_ACCESS;
    case 6: return PayloadNotify::ERROR_ENCR_MISMATCH;
    case 7: return PayloadNotify::ERROR_BUSY_MICRO;
    case 10: return PayloadNotify::ERROR_CP_ACCESS_BS;
    default:
      TLOG_ERROR << "Unexpected accessfailure type: " << failure;
      return PayloadNotify::ERROR;
  }
}

}  // namespace

FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(std::shared_ptr<Packet> pck, FacadeContext& ctx) {
  const boost::shared_ptr<CryptoContext>& crypto = ctx.crypto();
  // A forwarder holds neither the opened CRYPTO payload nor the keys: it checks the answer's
  // form, and the client checks the rest.
  const bool open = !crypto->forwarder;
  BufAccess signedPart(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto->hashCode));
  if (!receivePck(ctx, pck, Header::CP_CONN_SP, true, open ? &signedPart : nullptr)) return;
  std::shared_ptr<Payload> sealed;
  for (const std::shared_ptr<Payload>& p : pck->payloads()) {
    if (p->type() == Payload::CRYPTO) {
      sealed = p;
      break;
    }
  }
  std::shared_ptr<Payload> container;
  if (!sealed) {
    // A refusal in the clear: the wire carries no proof for it.
    if (pck->getPayload(Payload::NOTIFY, container, 0)) {
      valid = true;
      return;
    }
    TLOG_ERROR << "Encrypted payload missing";
    return;
  }
  const uint8_t* proof = nullptr;
  size_t proofLength = 0;
  if (!handshake::readProof(*pck, proof, proofLength)) {
    TLOG_ERROR << "Client Hash missing or not acessible";
    return;
  }
  if (!open) {
    valid = true;
    return;
  }
  KeyedHash hash("CPsp", crypto->hashCode, crypto->secretKey, 0, 0);
  std::shared_ptr<OBufferOwner> sent =
      ctx.currentRequest && ctx.currentRequest->packet ? ctx.currentRequest->packet->getEncodedBuffer() : nullptr;
  if (!sent) {
    TLOG_M(FACADE, LogMask::ERR) << "Can't get previously sent message";
    return;
  }
  if (!handshake::makeSPhash(hash, ctx, false, sent->start(), sent->size())) {
    TLOG_ERROR << "Verification failure";
    return;
  }
  std::shared_ptr<Payload> ipx = pck->getPayload(Payload::IPX, container, 0);
  IPXdata data;
  const uint8_t* extra = nullptr;
  size_t extraLength = 0;
  if (!ipx || container != sealed || !ipx->getIPX(&data, &extra, &extraLength)) {
    TLOG_ERROR << "Server IPX missing";
    return;
  }
  ctx.ipxPeer(data);
  std::shared_ptr<Payload> gw = pck->getPayload(Payload::GW, container, 0);
  if (!gw) {
    TLOG_WARN << "No Gateway present";
  } else {
    boost::asio::ip::tcp::endpoint endpoint;
    GatewayConnectionId id;
    const bool outside = container != sealed;
    if (outside || !gw->getGW(&endpoint, nullptr, &id)) {
      TLOG_ERROR << "Can't retrieve Gateway (" << (outside ? 1 : 0) << ")";
      return;
    }
  }
  hash.append(signedPart.begin(), signedPart.size());
  hash.complete(handshake::serverLabel());
  if (!hash.verify(proof, proofLength)) {
    TLOG_ERROR << "Verification failure";
    return;
  }
  valid = true;
}

FacadeImplCPConnectRsp::FacadeImplCPConnectRsp(FacadeContextSP_CP& context, std::shared_ptr<Packet> request,
                                               const IPXdata& own) {
  if (!request) return;
  // The packet's constructor treats part 0 as a programming error; an owner may still pass it.
  if (context.tsi.sp == 0) {
    TLOG_ERROR << context.tsi << " Illegal server part 0 for the CP_CONN_SP answer";
    return;
  }
  const boost::shared_ptr<CryptoContext>& crypto = context.crypto();
  auto answer = std::make_shared<Packet>(context.protocolVersion, request, static_cast<uint32_t>(context.tsi.sp));
  if (context.failure != 0) {
    const uint32_t code = refusalCode(context.failure);
    (void)answer->insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr));
    context.notifyCode = code;
    if (answer->encode()) packet = answer;
    return;
  }
  auto sealed = std::make_shared<PayloadCrypto>(crypto->cryptSPConnect, crypto);
  (void)sealed->insertPayload(std::make_shared<PayloadIPX>(own, nullptr, 0));
  (void)sealed->insertPayload(std::make_shared<PayloadGW>(context.gateway, 0, context.gwConnId()));
  if (!context.gwwsUrl.empty()) {
    (void)sealed->insertPayload(std::make_shared<PayloadGWWS>(context.gwwsUrl, 0, context.gwConnId()));
  }
  if (context.syslogConfig) (void)sealed->insertPayload(std::make_shared<PayloadSyslogConfig>(*context.syslogConfig));
  (void)answer->insertPayload(sealed);
  KeyedHash hash("SPsp", crypto->hashCode, crypto->secretKey, 0, 0);
  (void)answer->insertPayload(std::make_shared<PayloadVerify>(hash.size()));
  if (!answer->encode()) return;
  const uint8_t* received = request->getIBufPtr();
  if (received == nullptr) return;
  if (!handshake::makeSPhash(hash, context, true, received, request->getIBufLen())) return;
  OBufferOwner* out = answer->getOBuffer();
  if (out == nullptr || out->size() < hash.size()) return;
  hash.append(out->start(), out->size() - hash.size());
  hash.complete(handshake::serverLabel());
  if (!answer->insertVerification(hash)) return;
  packet = answer;
}

}  // namespace trelk

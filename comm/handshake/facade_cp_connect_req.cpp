#include "comm/handshake/facade_cp_connect_req.h"

#include <cstring>
#include <vector>

#include "base/log.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/handshake_proof.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_crypto.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_verify.h"
#include "crypto/keyed_hash.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

namespace {

// The index-th CRYPTO payload of the packet's own list (not one nested in another).
std::shared_ptr<Payload> topLevelCrypto(const Packet& pck, int index) {
  for (const std::shared_ptr<Payload>& p : pck.payloads()) {
    if (p->type() == Payload::CRYPTO && index-- == 0) return p;
  }
  return nullptr;
}

// The index-th payload of the type when it lies inside `crypto`.
std::shared_ptr<Payload> inside(const Packet& pck, Payload::type_t type, int index,
                                const std::shared_ptr<Payload>& crypto) {
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> found = pck.getPayload(type, container, index);
  return found && container == crypto ? found : nullptr;
}

}  // namespace

FacadeImplCPConnectReq::FacadeImplCPConnectReq(FacadeContextCP_SP& ctx, boost::shared_ptr<Facade>& answer,
                                               const IPXdata& ownIpx) {
  if (!answer || !answer->packet) return;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> nonce = answer->packet->getPayload(Payload::NONCE, container, 0);
  size_t challengeLength = 0;
  const uint8_t* challengeBytes = nullptr;
  if (!nonce || !nonce->getNonce(&challengeLength, &challengeBytes)) return;
  const std::vector<uint8_t> challenge(challengeBytes, challengeBytes + challengeLength);

  const boost::shared_ptr<CryptoContext>& crypto = ctx.crypto();
  auto pck = std::make_shared<Packet>(ctx.protocolVersion, Header::CP_CONN_SP, ctx.tsi, ctx.seqI, 0);

  // A failing strong generator leaves no key half: no request rather than a weak one.
  if (!crypto->secretKey.init(0, nullptr, 0, nullptr)) {
    TLOG_ERROR << ctx.tsi << " Can't create the key material";
    return;
  }
  auto sealed = std::make_shared<PayloadCrypto>(crypto->cryptSPConnect, crypto);
  (void)sealed->insertPayload(
      std::make_shared<PayloadIPX>(ownIpx, crypto->secretKey.initKey(), crypto->secretKey.initSize()));
  if (!ctx.basestationAuth.empty()) {
    (void)sealed->insertPayload(std::make_shared<PayloadBasestationAuth>(Payload::BASESTATION_AUTH, ctx.basestationAuth));
  }
  (void)pck->insertPayload(sealed);

  auto signedPart = std::make_shared<PayloadCrypto>(crypto->signSPConnect, crypto);
  (void)signedPart->insertPayload(
      std::make_shared<PayloadNonce>(handshake::CHALLENGE_PREFIX.size(), handshake::CHALLENGE_PREFIX.data()));
  (void)signedPart->insertPayload(std::make_shared<PayloadNonce>(challenge.size(), challenge.data()));
  (void)pck->insertPayload(signedPart);

  crypto->secretKey.append(challenge.size(), challenge.data());
  if (!crypto->secretKey.complete(crypto->requiredKeyLength())) {
    TLOG_ERROR << ctx.tsi << " Can't complete the key material";
    return;
  }
  KeyedHash hash("CPcp", crypto->hashCode, crypto->secretKey, 0, 0);
  (void)pck->insertPayload(std::make_shared<PayloadVerify>(hash.size()));
  if (!pck->encode()) return;
  if (!handshake::makeCPhash(ctx.asyncDialogue, true, hash, ctx, true, ctx.p2pEncryption)) return;
  OBufferOwner* out = pck->getOBuffer();
  if (out == nullptr || out->size() < hash.size()) return;
  hash.append(out->start(), out->size() - hash.size());
  hash.complete(handshake::clientLabel());
  if (!pck->insertVerification(hash)) return;
  packet = pck;
}

FacadeImplCPConnectReq::FacadeImplCPConnectReq(std::shared_ptr<Packet> pck, FacadeContext& context) {
  const boost::shared_ptr<CryptoContext>& crypto = context.crypto();
  const bool open = !crypto->forwarder;
  BufAccess range(static_cast<const uint8_t*>(nullptr), KeyedHash::size(crypto->hashCode));
  if (!receivePck(context, pck, Header::CP_CONN_SP, false, open ? &range : nullptr)) return;

  std::shared_ptr<Payload> sealed = topLevelCrypto(*pck, 0);
  if (!sealed) {
    TLOG_ERROR << "Encrypted payload missing";
    return;
  }
  CryptoContext::code_t code = CryptoContext::CRYPT_W_NULL;
  if (open) {
    if (!sealed->getCode(&code) || code != crypto->cryptSPConnect) {
      TLOG_ERROR << "Encryption algorithm doesn't match, expect: " << static_cast<unsigned>(crypto->cryptSPConnect)
                 << ", get: " << static_cast<unsigned>(code);
      return;
    }
    std::shared_ptr<Payload> ipx = inside(*pck, Payload::IPX, 0, sealed);
    IPXdata data;
    const uint8_t* extra = nullptr;
    size_t extraLength = 0;
    if (!ipx || !ipx->getIPX(&data, &extra, &extraLength)) {
      TLOG_ERROR << "Client IPX missing";
      return;
    }
    context.ipxPeer(data);
    if (!crypto->secretKey.init(extraLength, extra, 0, nullptr)) {
      TLOG_ERROR << "Client IPX missing";
      return;
    }
  }
  std::shared_ptr<Payload> container;
  if (auto auth = std::dynamic_pointer_cast<PayloadKeyValue>(pck->getPayload(Payload::BASESTATION_AUTH, container, 0))) {
    context.basestationAuth = auth->entries();
  }
  std::shared_ptr<Payload> signedPart = topLevelCrypto(*pck, 1);
  if (!signedPart) {
    TLOG_ERROR << "Signed payload missing";
    return;
  }
  if (open) {
    if (!signedPart->getCode(&code) || code != crypto->signSPConnect) {
      TLOG_ERROR << "Signing algorithm doesn't match, expect: " << static_cast<unsigned>(crypto->signSPConnect)
                 << ", get: " << static_cast<unsigned>(code);
      return;
    }
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    std::shared_ptr<Payload> marker = inside(*pck, Payload::NONCE, 0, signedPart);
    if (!marker || !marker->getNonce(&n, &bytes)) {
      TLOG_ERROR << "Client marker is missing";
      return;
    }
    if (n != handshake::CHALLENGE_PREFIX.size() || std::memcmp(bytes, handshake::CHALLENGE_PREFIX.data(), n) != 0) {
      TLOG_ERROR << "Client marker is illegal";
      return;
    }
    std::shared_ptr<Payload> challenge = inside(*pck, Payload::NONCE, 1, signedPart);
    if (!challenge || !challenge->getNonce(&n, &bytes)) {
      TLOG_ERROR << "Server Challenge missing or inacessible";
      return;
    }
    std::shared_ptr<Payload> sentNonce;
    size_t sentLength = 0;
    const uint8_t* sentBytes = nullptr;
    if (context.currentRequest && context.currentRequest->packet) {
      sentNonce = context.currentRequest->packet->getPayload(Payload::NONCE, container, 0);
    }
    if (!sentNonce || !sentNonce->getNonce(&sentLength, &sentBytes)) {
      TLOG_M(FACADE, LogMask::ERR) << "System error: Can't get transmitted challenge";
      return;
    }
    if (n != sentLength || std::memcmp(bytes, sentBytes, n) != 0) {
      TLOG_ERROR << "Challenge mismatch";
      return;
    }
    crypto->secretKey.append(n, bytes);
    if (!crypto->secretKey.complete(crypto->requiredKeyLength())) {
      TLOG_ERROR << "Can't complete the key material";
      return;
    }
  }
  const uint8_t* proof = nullptr;
  size_t proofLength = 0;
  if (!handshake::readProof(*pck, proof, proofLength)) {
    TLOG_ERROR << "Client Hash missing or not acessible";
    return;
  }
  if (open) {
    KeyedHash hash("SPcp", crypto->hashCode, crypto->secretKey, 0, 0);
    if (!handshake::makeCPhash(false, false, hash, context, false, 0)) {
      TLOG_ERROR << "Client Hash verification failed";
      return;
    }
    hash.append(range.begin(), range.size());
    hash.complete(handshake::clientLabel());
    if (!hash.verify(proof, proofLength)) {
      TLOG_ERROR << "Client Hash verification failed";
      return;
    }
  }
  valid = true;
}

}  // namespace trelk

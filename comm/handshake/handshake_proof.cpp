#include "comm/handshake/handshake_proof.h"

#include <vector>

#include "base/log.h"
#include "comm/handshake/facade_context.h"
#include "comm/handshake/handshake_capability.h"
#include "util/big_endian.h"
#include "util/program_version.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {
namespace handshake {

namespace {

// The client's certificate, then the basestation's; false when one is missing or has no DER form.
bool appendCertificates(KeyedHash& hash, FacadeContext& ctx, bool clientIsRemote) {
  const std::shared_ptr<Certificate>& local = ctx.crypto()->localCertificate;
  const std::shared_ptr<Certificate>& remote = ctx.crypto()->remoteCertificate;
  if (!local || !remote || local->getDER().empty() || remote->getDER().empty()) {
    TLOG_ERROR << ctx.tsi << " " << hash.name() << "certificate missing for the proof";
    return false;
  }
  const std::shared_ptr<Certificate>& clientCert = clientIsRemote ? remote : local;
  const std::shared_ptr<Certificate>& serverCert = clientIsRemote ? local : remote;
  hash.append(clientCert->getDER().data(), clientCert->getDER().size());
  hash.append(serverCert->getDER().data(), serverCert->getDER().size());
  return true;
}

}  // namespace

bool makeCPhash(bool asyncDialogue, bool allowHandshakeU, KeyedHash& hash, FacadeContext& ctx, bool isClient,
                PeerCapability::p2pEncryption_t enc) {
  if (!appendCertificates(hash, ctx, !isClient)) return false;
  if (ctx.protocolVersion < 2) return true;
  ProgramVersion version = isClient ? ProgramVersion(ProgramVersion::CP) : ctx.peerVersion;
  PeerCapability cap;
  if (isClient) {
    cap = createCapability(asyncDialogue, enc, allowHandshakeU, 0, false, 0);
  } else {
    (void)ctx.getPeerCapabilities(cap);
  }
  std::vector<uint8_t> block;
  block.reserve(18);
  block.push_back(static_cast<uint8_t>(version.kind));
  appendBe32(block, version.version.major);
  appendBe32(block, version.version.minor);
  block.push_back(cap.type());
  appendBe32(block, cap.bits());
  appendBe32(block, cap.mask());
  hash.append(block.data(), block.size());
  return true;
}

bool makeSPhash(KeyedHash& hash, FacadeContext& ctx, bool isServer, const uint8_t* data, size_t length) {
  if (!appendCertificates(hash, ctx, isServer)) return false;
  if (data != nullptr && length > 0) hash.append(data, length);
  return true;
}

}  // namespace handshake
}  // namespace trelk

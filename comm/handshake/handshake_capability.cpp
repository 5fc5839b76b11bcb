#include "comm/handshake/handshake_capability.h"

#include "base/configuration.h"
#include "base/log.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

namespace {
constexpr uint32_t BASE_BITS = 0x63;
}

PeerCapability createCapability(bool asyncDialogue, PeerCapability::p2pEncryption_t enc, bool allowHandshakeU,
                                FacadeContext::group_t group, bool groupFlag, uint16_t code) {
  PeerCapability cap;
  cap.set(0, BASE_BITS, BASE_BITS);
  bool directOff = Configuration::instance->disableDirectConnection(false);
  if (group != 0) {
    cap.setCapability(PeerCapability::UD, true);
    cap.setCapability(PeerCapability::UDP, groupFlag);
    directOff = groupFlag ? true : (directOff || Configuration::instance->disableLocalDiscovery(false));
  }
  if (code != 0) cap.addEncryptionCode(code);
  cap.setCapability(PeerCapability::DIRECT, !directOff);
  cap.setCapability(PeerCapability::FALLBACK, !Configuration::instance->disableFallback(false));
  cap.setCapability(PeerCapability::CL_U, allowHandshakeU);
  if (enc == 1 || enc == 2) cap.setCapability(PeerCapability::NO_CRYPT, true);
  if (asyncDialogue) cap.setCapability(PeerCapability::ASYNC, true);
  TLOG_TRACE << "Created capabilities " << cap;
  return cap;
}

std::shared_ptr<PayloadCapability> createCapabilityPayload(bool asyncDialogue, PeerCapability::p2pEncryption_t enc,
                                                           bool allowHandshakeU, FacadeContext::group_t group,
                                                           bool groupFlag, uint16_t code) {
  auto payload = std::make_shared<PayloadCapability>();
  payload->setCapability(createCapability(asyncDialogue, enc, allowHandshakeU, group, groupFlag, code));
  return payload;
}

void updateCapabilities(const std::shared_ptr<Packet>& pck, PeerCapability& cap) {
  if (!pck) return;
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> payload = pck->getPayload(Payload::CAPABILITY, container, 0);
  PeerCapability received;
  if (!payload || !payload->getCapabilities(received)) return;
  PeerCapability merged = cap;
  merged.update(received);
  TLOG_TRACE << "CAPUPDATE content: '" << cap << "' + '" << received << "' = '" << merged << "'";
  cap = merged;
}

}  // namespace trelk

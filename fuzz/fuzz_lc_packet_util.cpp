// A datagram read as a device's answer to a local connect: the three answer checks, then every
// reader of what passed, the pre-shared-key answer under the context of a known key.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/local_connection/lc_packet_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "crypto/crypto_context.h"
#include "support/configuration_access.h"

namespace {

// Some payload decoders read configuration keys; there is no configuration file here.
struct Located {
  Located() { trelk::test::ConfigurationAccess::markLocated(); }
};

// The key and device name the seeds' pre-shared-key answers are protected with.
trelk::LCPacketUtil::ContextPtr pskContext() {
  std::array<uint8_t, 16> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x10 + i);
  trelk::LCPacketUtil::ContextPtr context = trelk::CryptoContext::create();
  if (!context->initUtrelkSharedKey(true, "lamp@example.com", key)) __builtin_trap();
  return context;
}

std::shared_ptr<trelk::Packet> packetOf(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  std::vector<uint8_t> bytes(data, data + size);
  return trelk::Packet::create(gsl::span<uint8_t>(bytes.data(), bytes.size()));
}

void readAll(const trelk::Packet& packet) {
  const auto notification = trelk::LCPacketUtil::getNotification(packet);
  const auto serverPart = trelk::LCPacketUtil::getNotificationTSI(packet);
  (void)notification;
  (void)serverPart;
  if (const auto capability = trelk::LCPacketUtil::getCapability(packet)) {
    const bool ok = trelk::LCPacketUtil::verifyCapabilities(*capability);
    if (ok && !capability->hasEncryptionCode(8970)) __builtin_trap();
  }
  // The device's nonce is a top-level NONCE, never the echo inside CRYPTO.
  if (const auto nonce = trelk::LCPacketUtil::getResponderNonce(packet)) {
    bool found = false;
    for (const auto& p : packet.payloads()) {
      const auto top = std::dynamic_pointer_cast<trelk::PayloadNonce>(p);
      if (p->type() == trelk::Payload::NONCE && top) {
        found = std::equal(nonce->begin(), nonce->end(), top->bytes().begin(), top->bytes().end());
        break;
      }
    }
    if (!found) __builtin_trap();
  }
  (void)trelk::LCPacketUtil::getEncryptedResponderRandom(packet);
  (void)trelk::LCPacketUtil::getEncryptedInitiatorNonce(packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Located located;
  static const trelk::LCPacketUtil::ContextPtr context = pskContext();
  struct Check {
    bool (*verify)(const std::shared_ptr<trelk::Packet>&, const trelk::LCPacketUtil::ContextPtr&);
  };
  const Check checks[] = {
      {[](const std::shared_ptr<trelk::Packet>& p, const trelk::LCPacketUtil::ContextPtr&) {
         return trelk::LCPacketUtil::verifyUConnectResponse(p);
       }},
      {[](const std::shared_ptr<trelk::Packet>& p, const trelk::LCPacketUtil::ContextPtr&) {
         return trelk::LCPacketUtil::verifyUVerifyPskResponse(p);
       }},
      {[](const std::shared_ptr<trelk::Packet>& p, const trelk::LCPacketUtil::ContextPtr& c) {
         return trelk::LCPacketUtil::verifyUConnectPskResponse(p, c);
       }},
  };
  for (const Check& check : checks) {
    const std::shared_ptr<trelk::Packet> packet = packetOf(data, size);
    if (check.verify(packet, context)) {
      if (!packet->isValid()) __builtin_trap();
      readAll(*packet);
    } else if (packet->countPayloads() != 0 && !packet->isHeaderValid()) {
      __builtin_trap();
    }
  }
  // The readers on whatever decodes, as a refusal is read.
  const std::shared_ptr<trelk::Packet> refusal = packetOf(data, size);
  if (refusal->readPayloads()) readAll(*refusal);
  return 0;
}

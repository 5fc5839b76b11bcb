#pragma once
// The capability set each side of the connect handshake states in its first message, and the
// merge of what the peer states.
#include <cstdint>
#include <memory>

#include "comm/handshake/facade_context.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/peer_capability.h"

namespace trelk {

// Type 0, bits = mask = 0x63 to start; bit 0 direct connection (off when configured so, or for
// a group by groupFlag or the local-discovery key), bit 1 fallback, bit 2 for peer-to-peer
// encryption 1 or 2, bits 3 and 4 for a group, bit 8 for the asynchronous dialogue, bit 10 for
// allowHandshakeU; code, when not 0, as the one encryption code.
PeerCapability createCapability(bool asyncDialogue, PeerCapability::p2pEncryption_t enc, bool allowHandshakeU,
                                FacadeContext::group_t group, bool groupFlag, uint16_t code);
std::shared_ptr<PayloadCapability> createCapabilityPayload(bool asyncDialogue, PeerCapability::p2pEncryption_t enc,
                                                           bool allowHandshakeU, FacadeContext::group_t group,
                                                           bool groupFlag, uint16_t code);
// Merges the packet's first readable CAPABILITY payload into cap; without one cap stays.
void updateCapabilities(const std::shared_ptr<Packet>& pck, PeerCapability& cap);

}  // namespace trelk

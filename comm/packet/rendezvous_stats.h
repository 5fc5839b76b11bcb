#pragma once
// What one UDP hole punching did. The rendezvous fills it in while it runs; the transceiver
// keeps it and the statistics message reads it once the rendezvous has ended, so the record
// itself needs no lock.
#include <cstdint>
#include <iosfwd>

namespace trelk {

struct RendezvousStats {
  int32_t socketsOpened = 0;  // extra local sockets opened for an own symmetric NAT
  int32_t portsOpened = 0;    // probes sent to random ports of the peer's global address
  uint8_t ownNatType = 0;     // the own IPX data's type byte, flag bits included
  uint8_t peerNatType = 0;    // the peer's IPX data's type byte, flag bits included
  bool symmetricTraversal = false;  // the rendezvous ran with many ports or many sockets
};

// "Rendezvous stats. Ports opened N, Sockets opened N, rendezvous type 0|1", the type being the
// symmetric-traversal flag.
std::ostream& operator<<(std::ostream& os, const RendezvousStats& stats);

}  // namespace trelk

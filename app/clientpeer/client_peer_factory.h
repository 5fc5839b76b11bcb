#pragma once
// What a client peer makes for each connect beside its own actors: the remote half of the
// connect (the handshake through the device's basestation) and the LAN search of the local
// half. The client peer holds one factory for its whole life; tests hand in their own.
#include <cstdint>
#include <memory>
#include <string>

#include "comm/local_connection/local_discovery_search.h"
#include "comm/packet/peer_capability.h"

class ClientPeer;

namespace trelk {
class Certificate;
}

// What the connect-base actor hands to the remote attempt.
struct RemoteConnectStart {
  std::string deviceName;
  uint32_t connectId = 0;
  std::shared_ptr<trelk::Certificate> certificate;
  // The protocol version the handshake proposes (never 0).
  uint8_t protocolVersion = 2;
  // The handshake request schedule: at most `maxRetransmissions` resends, the first after
  // `intervalMs`.
  unsigned maxRetransmissions = 6;
  unsigned intervalMs = 500;
  // The caller's encryption wish.
  trelk::PeerCapability::p2pEncryption_t p2pEncryption = 0;
};

class ClientPeerFactory {
 public:
  virtual ~ClientPeerFactory() = default;

  // On the connecting caller's thread, with the connect-base actor's lock held: makes the remote
  // connect actor ('c', connectId, 0) of `peer`, sets its handshake schedule and the encryption
  // wish, inserts it into the peer's actor list and starts it. The actor answers with exactly one
  // CpRemoteConnectEnded to ('n', connectId, 0). False when no attempt was started; the remote
  // half then counts as failed with RESSOURCE_PROBLEM.
  virtual bool startRemoteConnect(ClientPeer& peer, const RemoteConnectStart& start) = 0;

  // Starts the LAN search of a local attempt.
  virtual trelk::LocalDiscoverySearch::starter_t discoveryStarter() = 0;
};

// The engine's own factory: the LAN discovery of the peer layer and the remote connect actor.
std::shared_ptr<ClientPeerFactory> makeStandardClientPeerFactory();

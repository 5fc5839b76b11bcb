#include "app/clientpeer/client_peer_factory.h"

#include "app/clientpeer/client_peer.h"
#include "app/clientpeer/client_peer_connect_automata.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "util/discovery/local_discover_one.h"

namespace {

class StandardClientPeerFactory : public ClientPeerFactory {
 public:
  bool startRemoteConnect(ClientPeer& peer, const RemoteConnectStart& start) override {
    const auto actor = ClientPeerConnectAutomata::create(&peer, start.deviceName, start.connectId, start.certificate,
                                                         start.protocolVersion);
    trelk::FacadeContextCP_SP& context = *actor->context();
    context.maxCount = start.maxRetransmissions;
    context.initialInterval = start.intervalMs;
    (void)context.resetRetransmit();
    context.p2pEncryption = start.p2pEncryption;
    if (!peer.addAutomata(actor)) return false;
    actor->startConnect();
    return true;
  }

  trelk::LocalDiscoverySearch::starter_t discoveryStarter() override {
    return [](const std::string& id, uint16_t port, trelk::LocalDiscoverySearch::callback_t callback) {
      return std::unique_ptr<trelk::LocalDiscoverySearch>(
          std::make_unique<trelk::LocalDiscoverOne>(id, port, std::move(callback)));
    };
  }
};

}  // namespace

std::shared_ptr<ClientPeerFactory> makeStandardClientPeerFactory() {
  return std::make_shared<StandardClientPeerFactory>();
}

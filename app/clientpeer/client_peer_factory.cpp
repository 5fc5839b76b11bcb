#include "app/clientpeer/client_peer_factory.h"

#include "util/discovery/local_discover_one.h"

namespace {

class StandardClientPeerFactory : public ClientPeerFactory {
 public:
  // The remote connect actor is not part of the engine yet: no remote attempt starts.
  bool startRemoteConnect(ClientPeer& /*peer*/, const RemoteConnectStart& /*start*/) override { return false; }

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

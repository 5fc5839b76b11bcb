#include "util/discovery/local_discovery.h"

#include "base/configuration.h"
#include "util/discovery/discovery_utility.h"
#include "util/discovery/discovery_wire.h"
#include "util/trelk_io_service.h"

namespace trelk {

bool LocalDiscovery::findAll(std::set<std::string>& ids) {
  ids.clear();
  auto search = DiscoveryUtility::create(TrelkIoServiceSingleton::instance(),
                                         Configuration::instance->uDevicePort(false), discovery::kAllDevices);
  DiscoveryUtility::peers_t peers;
  const bool found = search->find(peers);
  for (const LocalDiscoveredPeer& peer : peers) ids.insert(peer.id);
  return found;
}

}  // namespace trelk

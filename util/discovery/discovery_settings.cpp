/*
 * Copies the four configured values into a settings object, so a search keeps its timing if the
 * configuration changes later; Configuration::instance must already be set.
 */
#include "util/discovery/discovery_settings.h"

#include "base/configuration.h"

namespace trelk {

DiscoverySettings DiscoverySettings::fromConfiguration() {
  const Configuration& config = *Configuration::instance;
  DiscoverySettings settings;
  settings.interval = std::chrono::milliseconds(config.localDiscoveryInterval(false));
  settings.maxRetries = config.localDiscoveryMaxRetries(false);
  settings.timeout = std::chrono::milliseconds(config.localDiscoveryTimeout(false));
  settings.disabled = config.disableLocalDiscovery(false);
  return settings;
}

}  // namespace trelk

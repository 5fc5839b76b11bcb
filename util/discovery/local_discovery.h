#pragma once
// The blocking search for every device on the LAN.
#include <set>
#include <string>

namespace trelk {

class LocalDiscovery {
 public:
  // Empties `ids`, searches for every device on the configured uDevicePort for
  // localDiscoveryTimeout on the shared io service, and puts every device id found into `ids`.
  // True when at least one was found. Blocks; must not run on a thread of the shared io service
  // (then false at once, with an error log). Port 0 or switched-off discovery: false at once.
  static bool findAll(std::set<std::string>& ids);
};

}  // namespace trelk

#pragma once
// The timing and the switch of one LAN search, handed to it at creation.
#include <chrono>

namespace trelk {

struct DiscoverySettings {
  // Time between two broadcasts.
  std::chrono::milliseconds interval{100};
  // Broadcasts in all, the first included; 0 and 1 both mean one.
  int maxRetries = 5;
  // The search ends this long after its start.
  std::chrono::milliseconds timeout{2000};
  // A switched-off search ends at once with nothing found and sends nothing.
  bool disabled = false;

  // The configured localDiscoveryInterval, localDiscoveryMaxRetries, localDiscoveryTimeout and
  // disableLocalDiscovery, read now.
  static DiscoverySettings fromConfiguration();
};

}  // namespace trelk

#pragma once
// How a local connection attempt searches the LAN for the one device it wants. The LAN
// discovery of the peer layer implements it; the attempt only starts a search, waits for its
// one completion and may abort it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "comm/local_connection/local_discovered_peer.h"

namespace trelk {

class LocalDiscoverySearch {
 public:
  typedef std::function<void(const boost::system::error_code&, LocalDiscoveredPeer)> callback_t;
  // Starts the search for `id` with a broadcast to `port`. The callback is posted exactly once,
  // never inside this call: no error with the first device that answered, or TrelkError 16
  // "Device not found" with an empty peer.
  typedef std::function<std::unique_ptr<LocalDiscoverySearch>(const std::string& id, uint16_t port,
                                                              callback_t callback)>
      starter_t;

  virtual ~LocalDiscoverySearch() = default;
  // Ends the search now; a callback that has not run yet follows with what was found (nothing:
  // error 16). Does nothing once the search has finished. The attempt calls it before it drops
  // a search, so whether destruction aborts too does not matter.
  virtual void abort() = 0;
};

}  // namespace trelk

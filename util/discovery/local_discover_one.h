#pragma once
// The asynchronous search for one device id that a local connection attempt starts beside every
// connect: it reports the first device that answered with that id, or "Device not found".
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>

#include "comm/local_connection/local_discovery_search.h"
#include "util/clock.h"
#include "util/discovery/discovery_settings.h"

namespace trelk {

class DiscoveryUtility;

class LocalDiscoverOne : public LocalDiscoverySearch {
 public:
  // Starts the search for `id` on `port` at once, on the shared io service with the configured
  // settings, and returns. The callback is posted to the shared io service exactly once: no
  // error and a copy of the device found (the smallest id, should several have answered before
  // the end), or TrelkError 16 "Device not found" and an empty peer after localDiscoveryTimeout,
  // abort(), or at once when discovery is switched off or no interface could be used.
  LocalDiscoverOne(const std::string& id, uint16_t port, callback_t callback);
  // The same on `io` with `settings` and the timers on `clock` (null: the steady clock on `io`);
  // the callback is posted to `io`.
  LocalDiscoverOne(boost::asio::io_service& io, const std::string& id, uint16_t port, callback_t callback,
                   const DiscoverySettings& settings, std::shared_ptr<Clock> clock = nullptr);
  // Releasing the object does not end the search: the callback still comes.
  ~LocalDiscoverOne() override = default;
  LocalDiscoverOne(const LocalDiscoverOne&) = delete;
  LocalDiscoverOne& operator=(const LocalDiscoverOne&) = delete;

  // Ends the search now; the callback follows, posted, with what was found. Nothing once the
  // search has ended. May be called from the callback itself.
  void abort() override;

 private:
  std::shared_ptr<DiscoveryUtility> utility_;
};

}  // namespace trelk

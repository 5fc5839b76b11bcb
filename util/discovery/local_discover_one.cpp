#include "util/discovery/local_discover_one.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "util/discovery/discovery_utility.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

LocalDiscoverOne::LocalDiscoverOne(const std::string& id, uint16_t port, callback_t callback)
    : LocalDiscoverOne(TrelkIoServiceSingleton::instance(), id, port, std::move(callback),
                       DiscoverySettings::fromConfiguration()) {}

LocalDiscoverOne::LocalDiscoverOne(boost::asio::io_service& io, const std::string& id, uint16_t port,
                                   callback_t callback, const DiscoverySettings& settings,
                                   std::shared_ptr<Clock> clock)
    : utility_(DiscoveryUtility::create(io, port, id, settings, std::move(clock))) {
  // Runs under the search's mutex: only post from here.
  utility_->start([&io, callback = std::move(callback)](DiscoveryUtility::peers_t& peers) {
    boost::system::error_code ec;
    LocalDiscoveredPeer peer;
    if (peers.empty()) {
      ec = trelkError(TrelkErrc::kDeviceNotFound);
    } else {
      peer = *peers.begin();
    }
    boost::asio::post(io, [callback, ec, peer = std::move(peer)] { callback(ec, peer); });
  });
}

void LocalDiscoverOne::abort() { utility_->cancel(); }

}  // namespace trelk

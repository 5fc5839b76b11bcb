#include "app/common/connection/controller_manager.h"

#include <set>
#include <utility>

#include <boost/make_shared.hpp>

#include "app/common/connection/dns_resolver.h"
#include "base/log.h"

namespace trelk {

namespace {
struct Printed {
  const Endpoint& endpoint;
};
std::ostream& operator<<(std::ostream& os, const Printed& p) { return Endpoint::print(os, p.endpoint); }
}  // namespace

ControllerManager::ControllerManager(boost::shared_ptr<ControllerResolver> resolver)
    : givenResolver_(std::move(resolver)) {}

boost::shared_ptr<ControllerResolver> ControllerManager::resolver() {
  if (givenResolver_) return givenResolver_;
  if (!defaultResolver_) defaultResolver_ = boost::make_shared<DnsResolver>(0);
  return defaultResolver_;
}

void ControllerManager::resolve(const std::string& host) {
  std::set<Endpoint> found;
  (void)resolver()->resolve(host, found);  // what was found counts, not the flag
  for (const Endpoint& endpoint : found) {
    if (controllers_.count(endpoint) != 0) {
      TLOG_TRACE << "Resolved already known controller: " << Printed{endpoint};
    } else {
      TLOG_TRACE << "Adding new controller: " << Printed{endpoint};
      controllers_.emplace(endpoint, hostInfo{host});
    }
  }
}

bool ControllerManager::inspectIpEndpoints(IpEndpointVisitorI* visitor) const {
  if (visitor == nullptr) return false;
  auto it = controllers_.begin();
  while (it != controllers_.end()) {
    const auto next = std::next(it);
    const bool last = next == controllers_.end();
    // Kept by value: the visit may remove the entry behind `next` as well as its own.
    const Endpoint nextKey = last ? Endpoint() : next->first;
    const Endpoint endpoint = it->first;
    const hostInfo info = it->second;
    if (!visitor->visit(endpoint, info)) return false;
    if (controllers_.empty() || last) return true;
    it = controllers_.lower_bound(nextKey);
  }
  return true;
}

void ControllerManager::clear() {
  controllers_.clear();
  activeSet_ = false;
}

void ControllerManager::setActiveEP(Endpoint& endpoint) {
  if (!activeSet_) controllers_.clear();
  activeSet_ = true;
  controllers_[endpoint].host.clear();
}

void ControllerManager::removeControllerEP(const Endpoint& endpoint) { controllers_.erase(endpoint); }

Endpoint ControllerManager::getActiveEP() const {
  return controllers_.empty() ? Endpoint() : controllers_.begin()->first;
}

}  // namespace trelk

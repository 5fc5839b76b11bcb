#pragma once
// A small registry of controller (basestation) endpoints, filled through a resolver. No lock:
// one thread at a time.
#include <cstddef>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "framework/net/controller_resolver.h"
#include "util/trelkendpoint.h"

namespace trelk {

class IpEndpointVisitorI;

class ControllerManager {
 public:
  struct hostInfo {
    std::string host;  // the name the endpoint was resolved from; empty when set directly
  };

  // `resolver` may be empty: a DnsResolver on the configured controllerPort is made when needed.
  explicit ControllerManager(boost::shared_ptr<ControllerResolver> resolver);

  // The given resolver, else the default one (made on the first call).
  boost::shared_ptr<ControllerResolver> resolver();
  // Looks `host` up and enters every endpoint not yet known with `host` as its name.
  void resolve(const std::string& host);
  size_t count() const { return controllers_.size(); }
  // Visits the endpoints in order, each with a copy of the endpoint and of its information. The
  // visitor may remove entries, its own included: the walk goes on with the first entry after
  // the one visited that is still there. False when a visit returned false; true once all were
  // visited or the registry became empty.
  bool inspectIpEndpoints(IpEndpointVisitorI* visitor) const;
  // Forgets every endpoint; the next setActiveEP starts afresh.
  void clear();
  // The first call after construction or clear() forgets every endpoint; then the endpoint is
  // entered with an empty name (a known one keeps its place and loses its name).
  void setActiveEP(trelk::Endpoint& endpoint);
  void removeControllerEP(const trelk::Endpoint& endpoint);
  // The first endpoint in endpoint order, or an empty endpoint.
  trelk::Endpoint getActiveEP() const;

 private:
  std::map<trelk::Endpoint, hostInfo> controllers_;
  boost::shared_ptr<ControllerResolver> defaultResolver_;
  boost::shared_ptr<ControllerResolver> givenResolver_;
  bool activeSet_ = false;
};

class IpEndpointVisitorI {
 public:
  virtual ~IpEndpointVisitorI() {}
  // True: go on with the next endpoint.
  virtual bool visit(trelk::Endpoint endpoint, const ControllerManager::hostInfo& info) = 0;
};

}  // namespace trelk

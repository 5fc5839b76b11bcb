#pragma once
// Resolves a controller (basestation) host name into the endpoints to reach it on. The peer
// application takes one; the DNS implementation lives with the peer connection code.
#include <set>
#include <string>

#include "util/trelkendpoint.h"

namespace trelk {

class ControllerResolver {
 public:
  virtual ~ControllerResolver() {}
  // Adds the endpoints of `host` to `endpoints`; true when the set is not empty afterwards.
  // May block the caller for the duration of the lookup.
  virtual bool resolve(const std::string& host, std::set<trelk::Endpoint>& endpoints) = 0;
};

}  // namespace trelk

#pragma once
// Resolves controller host names through the system's name lookup.
#include <set>
#include <string>

#include "framework/net/controller_resolver.h"

namespace trelk {

class DnsResolver : public ControllerResolver {
 public:
  // 0 takes the configured controllerPort.
  explicit DnsResolver(int port);
  ~DnsResolver() override;

  int port() const { return port_; }
  // A synchronous IPv4 UDP lookup of `host` on `port`, address-configured (no address of a
  // family the machine has none of, loopback not counted); blocks the caller. Each result is
  // added as a UDP endpoint. False, with a trace line, when the lookup fails or finds nothing;
  // else true when the set holds anything (it may have before the call).
  bool resolve(const std::string& host, std::set<trelk::Endpoint>& endpoints) override;

 private:
  const int port_;
};

}  // namespace trelk

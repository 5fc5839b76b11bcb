#include "app/common/connection/dns_resolver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/configuration.h"
#include "base/log.h"

namespace trelk {

DnsResolver::DnsResolver(int port)
    : port_(port != 0 ? port : static_cast<int>(Configuration::instance->controllerPort(false))) {}

DnsResolver::~DnsResolver() = default;

bool DnsResolver::resolve(const std::string& host, std::set<trelk::Endpoint>& endpoints) {
  using boost::asio::ip::udp;
  TLOG_DEBUG << "Resolving: " << host << ":" << port_;
  boost::asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  const udp::resolver::results_type results =
      resolver.resolve(udp::v4(), host, std::to_string(port_), udp::resolver::address_configured, ec);
  if (ec) {
    TLOG_TRACE << "Can't resolve destination: " << host << ":" << port_ << "  ec=" << ec.category().name() << ":"
               << ec.value();
    return false;
  }
  if (results.empty()) {
    TLOG_TRACE << "Can't resolve destination: " << host << ":" << port_;
    return false;
  }
  for (const auto& entry : results) {
    const udp::endpoint endpoint = entry.endpoint();
    endpoints.insert(trelk::Endpoint(endpoint));
    TLOG_DEBUG << "Resolved " << host << " into " << endpoint.address().to_string() << ":" << endpoint.port();
  }
  return !endpoints.empty();
}

}  // namespace trelk

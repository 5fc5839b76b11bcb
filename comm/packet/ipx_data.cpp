#include "comm/packet/ipx_data.h"

#include <ostream>

namespace trelk {
namespace {

IPXdata::endpoint_t unset() { return IPXdata::endpoint_t(boost::asio::ip::address_v4::any(), 0); }

Json::Value endpointJson(const IPXdata::endpoint_t& ep) {
  Json::Value v(Json::objectValue);
  v["addr"] = ep.address().to_string();
  v["port"] = ep.port();
  return v;
}

}  // namespace

IPXdata::IPXdata() : private_(unset()), global_(unset()) {}

IPXdata::IPXdata(const endpoint_t& privateEndpoint, const endpoint_t& globalEndpoint, uint8_t type)
    : private_(privateEndpoint), global_(globalEndpoint), type_(type) {}

const char* IPXdata::natTypeAsString() const {
  static const char* const names[] = {"Unknown",  "Failure",  "Open",   "Blocked", "ConeNAT",
                                      "RstrcNAT", "PortRNAT", "SymNAT", "Firewall"};
  const unsigned nat = type_ & NAT_MASK;
  return nat < sizeof names / sizeof names[0] ? names[nat] : "?";
}

Json::Value IPXdata::toJson() const {
  Json::Value v(Json::objectValue);
  v["private"] = endpointJson(private_);
  v["global"] = endpointJson(global_);
  return v;
}

std::ostream& operator<<(std::ostream& os, const IPXdata& ipx) {
  os << "private/global: " << ipx.Private() << '/' << ipx.Global() << '/' << ipx.natTypeAsString();
  if (ipx.typeNAT() & IPXdata::FLAG_NO_RENDEZVOUS) os << " no-rendez-vous";
  if (ipx.typeNAT() & IPXdata::FLAG_ASYNC) os << " cp-async";
  return os;
}

}  // namespace trelk

#include "comm/packet/stun_result.h"

#include <ostream>

#include <boost/asio/ip/address.hpp>

namespace trelk {
namespace stun {
namespace {

// names[v - 1] for the values 1 to count, else the number.
std::ostream& printName(std::ostream& os, uint32_t value, const char* const* names, uint32_t count) {
  if (value >= 1 && value <= count) return os << names[value - 1];
  return os << value;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, StunMappingType type) {
  static const char* const names[] = {"BLOCKED",     "NO_NAT",            "NAT",
                                      "INDEPENDENT", "ADDRESS_DEPENDENT", "PORT_DEPENDENT"};
  return printName(os, static_cast<uint32_t>(type), names, 6);
}

std::ostream& operator<<(std::ostream& os, StunFilteringType type) {
  static const char* const names[] = {"PENDING", "INDEPENDENT", "ADDRESS_DEPENDENT",
                                      "PORT_DEPENDENT"};
  return printName(os, static_cast<uint32_t>(type), names, 4);
}

std::ostream& operator<<(std::ostream& os, Nat64Type type) {
  static const char* const names[] = {"NOT_PRESENT", "UNPREDICTABLE", "PREDICTABLE"};
  return printName(os, static_cast<uint32_t>(type), names, 3);
}

std::ostream& operator<<(std::ostream& os, const Nat64TestResult& result) {
  if (!result.present) return os << "No Nat64 available.";
  os << "Nat64 Present";
  if (result.predictable) return os << " the Nat64 prefix is predictable the prefix is " << result.prefix;
  return os << " the Nat64 prefix is not predictable";
}

std::ostream& operator<<(std::ostream& os, const StunResult& r) {
  if (r.mappingType == StunMappingType::BLOCKED) {
    os << "STUN client was examined with success but is not P2P enabled (is UDP blocked?)" << std::endl;
  } else {
    os << "STUN client was examined with success and is P2P enabled" << std::endl;
  }
  os << "Known STUN servers: " << std::endl;
  for (const StunResult::endpoint_t& server : r.servers) os << " - " << server << std::endl;
  os << "Fastest responding STUN server : " << r.fastestServer << std::endl;
  os << "DNS latency         : " << r.dnsLatency << "ms" << std::endl;
  os << "UDP latency         : " << r.udpLatency << "ms" << std::endl;
  os << "Stun mapping type   : " << r.mappingType << std::endl;
  os << "Stun filtering type : " << r.filteringType << std::endl;
  os << "Hairpin             : " << r.hairpin << std::endl;
  os << "Generic nat alg     : " << r.genericNatAlg << std::endl;
  os << "Port preserving nat : " << r.portPreserving << std::endl;
  os << "Global IP Changes   : " << r.globalIpChanges << std::endl;
  os << "Local address                  : " << r.localEndpoint << std::endl;
  os << "Mapped address                 : " << r.mappedEndpoint << std::endl;
  os << "Mapped address changed address : " << r.mappedChangedAddress << std::endl;
  os << "Mapped address changed port    : " << r.mappedChangedPort << std::endl;
  os << r.nat64 << std::endl;
  return os;
}

}  // namespace stun
}  // namespace trelk

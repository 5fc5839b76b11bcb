#pragma once
// The result record of one NAT analysis and its classifications, as the statistics payloads read
// them. The analysis itself fills them in.
#include <cstdint>
#include <iosfwd>
#include <set>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>

namespace trelk {
namespace stun {

// Scoped: the mapping and filtering types share value names.
enum class StunMappingType : uint32_t {
  BLOCKED = 1,
  NO_NAT = 2,
  NAT = 3,
  INDEPENDENT = 4,
  ADDRESS_DEPENDENT = 5,
  PORT_DEPENDENT = 6,
};

enum class StunFilteringType : uint32_t {
  PENDING = 1,
  INDEPENDENT = 2,
  ADDRESS_DEPENDENT = 3,
  PORT_DEPENDENT = 4,
};

enum class Nat64Type : uint32_t {
  NOT_PRESENT = 1,
  UNPREDICTABLE = 2,
  PREDICTABLE = 3,
};

// Each writes the value's name, or its decimal number for a value outside the enumeration.
std::ostream& operator<<(std::ostream& os, StunMappingType type);
std::ostream& operator<<(std::ostream& os, StunFilteringType type);
std::ostream& operator<<(std::ostream& os, Nat64Type type);

// What the NAT64 test found out.
struct Nat64TestResult {
  bool predictable = false;  // prefix is a valid 96-bit NAT64 prefix
  bool present = false;      // at least one synthesized IPv6 address came back
  boost::asio::ip::address_v6 prefix;
};

// "No Nat64 available." without an address, else "Nat64 Present" and whether the prefix is
// predictable, with the prefix when it is.
std::ostream& operator<<(std::ostream& os, const Nat64TestResult& result);

struct StunResult {
  typedef boost::asio::ip::udp::endpoint endpoint_t;

  Nat64TestResult nat64;
  StunFilteringType filteringType = StunFilteringType::PENDING;
  StunMappingType mappingType = StunMappingType::BLOCKED;
  // The defect-firewall test's verdict; empty when it gave none.
  boost::optional<bool> missingRouterFirewall;
  bool portPreserving = false;
  bool hairpin = false;
  bool genericNatAlg = false;
  bool globalIpChanges = false;
  // Every endpoint starts unset: 0.0.0.0 port 0.
  endpoint_t localEndpoint{boost::asio::ip::address_v4::any(), 0};
  endpoint_t mappedEndpoint{boost::asio::ip::address_v4::any(), 0};
  endpoint_t mappedChangedAddress{boost::asio::ip::address_v4::any(), 0};
  endpoint_t mappedChangedPort{boost::asio::ip::address_v4::any(), 0};
  uint32_t dnsLatency = 0;  // milliseconds
  uint32_t udpLatency = 0;  // milliseconds
  std::set<endpoint_t> servers;
  endpoint_t fastestServer{boost::asio::ip::address_v4::any(), 0};
};

// The analysis report, one flushed line per fact, the NAT64 result last; the firewall verdict
// is not part of it.
std::ostream& operator<<(std::ostream& os, const StunResult& result);

}  // namespace stun
}  // namespace trelk

#pragma once
// A peer's two UDP endpoints, as seen on its own network and from outside, with its NAT type.
// The NAT analysis produces it and the handshake carries it in IPX payloads.
#include <cstdint>
#include <iosfwd>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <json/value.h>

namespace trelk {

class IPXdata {
 public:
  typedef boost::asio::ip::udp::endpoint endpoint_t;

  // The low nibble of the type byte.
  enum nat_t : uint8_t {
    UNKNOWN = 0,
    FAILURE = 1,
    OPEN = 2,
    BLOCKED = 3,
    CONE_NAT = 4,
    RESTRICTED_NAT = 5,
    PORT_RESTRICTED_NAT = 6,
    SYM_NAT = 7,
    FIREWALL = 8,
  };
  static constexpr uint8_t NAT_MASK = 0x0F;
  static constexpr uint8_t FLAG_ASYNC = 0x20;
  static constexpr uint8_t FLAG_NO_RENDEZVOUS = 0x80;

  // 0.0.0.0:0 twice, type 0.
  IPXdata();
  IPXdata(const endpoint_t& privateEndpoint, const endpoint_t& globalEndpoint, uint8_t type);

  void setType(uint8_t type) { type_ = type; }
  void setNoRendezvous() { type_ |= FLAG_NO_RENDEZVOUS; }
  void setAsync() { type_ |= FLAG_ASYNC; }
  void updateGlobalEndpoint(const endpoint_t& globalEndpoint) { global_ = globalEndpoint; }

  const endpoint_t& Private() const { return private_; }
  const endpoint_t& Global() const { return global_; }
  // The whole type byte, flags included: what the IPX payload carries.
  uint8_t typeNAT() const { return type_; }
  // The name of the low nibble; "?" for 9 to 15.
  const char* natTypeAsString() const;
  // {"private": {"addr", "port"}, "global": {"addr", "port"}}; the type byte is left out.
  Json::Value toJson() const;

 private:
  endpoint_t private_;
  endpoint_t global_;
  uint8_t type_ = 0;
};

// "private/global: " private "/" global "/" NAT name, then " no-rendez-vous" and " cp-async" for
// the flags that are set.
std::ostream& operator<<(std::ostream& os, const IPXdata& ipx);

}  // namespace trelk

#pragma once
// The IPv4 address an address stands for, when it stands for one.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/optional.hpp>

class IpConverter {
 public:
  // An IPv4 address as it is; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) and an IPv4-compatible
  // one (::a.b.c.d, except :: and ::1) give their last four bytes; any other address gives none.
  static boost::optional<boost::asio::ip::address_v4> convertToIpV4(const boost::asio::ip::address& address);
};

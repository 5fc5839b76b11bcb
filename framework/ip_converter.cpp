#include "framework/ip_converter.h"

#include <algorithm>

boost::optional<boost::asio::ip::address_v4> IpConverter::convertToIpV4(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4();
  const boost::asio::ip::address_v6::bytes_type b = address.to_v6().to_bytes();
  const boost::asio::ip::address_v4::bytes_type last = {{b[12], b[13], b[14], b[15]}};
  const bool zero80 = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; });
  if (!zero80) return boost::none;
  if (b[10] == 0xFF && b[11] == 0xFF) return boost::asio::ip::address_v4(last);
  if (b[10] != 0 || b[11] != 0) return boost::none;
  const boost::asio::ip::address_v4 v4(last);
  if (v4.to_uint() == 0 || v4.to_uint() == 1) return boost::none;
  return v4;
}

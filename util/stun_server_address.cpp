#include "util/stun_server_address.h"

#include <cstdint>

#include "base/log.h"

namespace trelk {

namespace {
constexpr uint16_t kDefaultStunPort = 3478;

uint16_t portOf(const std::string& text, std::string::size_type colon) {
  if (colon == std::string::npos || colon + 1 >= text.size()) return kDefaultStunPort;
  uint32_t value = 0;
  bool digits = false;
  for (std::string::size_type i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    digits = true;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return kDefaultStunPort;
  }
  return digits ? static_cast<uint16_t>(value) : kDefaultStunPort;
}
}  // namespace

boost::asio::ip::udp::endpoint stunServer(const std::string& text) {
  const std::string::size_type colon = text.find(':');
  const uint16_t port = portOf(text, colon);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) {
    TLOG_ERROR << "Illegal STUN server " << text;
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0);
  }
  return boost::asio::ip::udp::endpoint(address, port);
}

}  // namespace trelk

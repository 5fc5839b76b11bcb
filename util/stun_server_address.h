#pragma once
// The STUN server endpoint named by a configuration text.
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace trelk {

// "address" or "address:port": an IPv4 or IPv6 address in text form (an IPv6 address cannot
// carry a port here, its colons end the address early), port 3478 unless decimal digits follow
// the first colon (reading stops at the first other character; above 65535 leaves 3478). A host
// name is not resolved: a text without a valid address logs "Illegal STUN server " and the text,
// and gives 0.0.0.0 port 0.
boost::asio::ip::udp::endpoint stunServer(const std::string& text);

}  // namespace trelk

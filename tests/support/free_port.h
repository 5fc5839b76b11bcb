#pragma once
// A loopback TCP port that nothing listens on at the moment of asking.
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace trelk {
namespace test {

inline unsigned short freePort(bool v6 = false) {
  boost::asio::io_service io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  const auto address = v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                          : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
  boost::asio::ip::tcp::endpoint endpoint(address, 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  return acceptor.local_endpoint().port();
}

}  // namespace test
}  // namespace trelk

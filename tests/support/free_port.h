#pragma once
// A loopback TCP port that nothing listens on at the moment of asking, and whether a port
// takes connections now (a server's readiness, polled without a program of its own).
#include <string>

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

// True when a TCP connection to address:port is accepted; the connection is closed at once.
inline bool acceptsTcp(const std::string& address, unsigned short port) {
  boost::asio::io_service io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(address, error);
  if (error) return false;
  socket.connect(boost::asio::ip::tcp::endpoint(ip, port), error);
  return !error;
}

}  // namespace test
}  // namespace trelk

#pragma once
// One broadcast socket of a LAN search: an IPv4 UDP socket bound to one interface address, the
// buffer its receive fills and the sender of the last datagram. Not thread-safe: its search
// starts every operation and calls destroy() under the search's mutex.
#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/discovery/discovery_wire.h"

namespace trelk {

class SocketOwner {
 public:
  explicit SocketOwner(boost::asio::io_service& io) : socket(io) {}
  // Closes the socket.
  ~SocketOwner() = default;
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;

  // Pending operations complete with operation aborted and the socket is shut in both
  // directions; it stays open until destruction, so a late completion finds a valid descriptor.
  void destroy();

  boost::asio::ip::udp::socket socket;
  std::array<uint8_t, discovery::kMaxDatagramSize> buffer{};
  boost::asio::ip::udp::endpoint sender;
  // The interface address the socket is bound to, with the port the system chose.
  boost::asio::ip::udp::endpoint local;
};

}  // namespace trelk

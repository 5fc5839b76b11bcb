#pragma once
// One device found by LAN discovery, as the local connect consumes it. A plain copyable value;
// peers are ordered by id alone, so a set holds one peer per id.
#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/micro_info.h"

namespace trelk {

struct LocalDiscoveredPeer {
  std::string id;
  // 1 MicroDevice, 2 ServerPeer, 3 GSP; other values pass through.
  uint8_t type = 0;
  // Where the device is reached: the announced address and port, or the answer's sender when
  // the device announced address 0.
  boost::asio::ip::udp::endpoint endpoint;
  MicroInfo info;
  // Local address of the socket that received the answer.
  boost::asio::ip::address localAddress;

  bool operator<(const LocalDiscoveredPeer& other) const { return id < other.id; }
};

}  // namespace trelk

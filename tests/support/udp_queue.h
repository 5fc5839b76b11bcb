#pragma once
// What the kernel holds for a UDP port: datagrams that reached a socket and were not yet read.
// Lets a test know that nothing is in flight on loopback, not guess it from a pause.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace trelk {
namespace test {

// Bytes waiting in the receive queues of this network namespace's UDP sockets bound to `port`
// (IPv4 and IPv6); -1 when neither list can be read.
inline long udpReceiveQueued(uint16_t port) {
  long total = 0;
  bool read = false;
  for (const char* list : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(list);
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl: local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT in hex.
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t colon = local.rfind(':');
      const size_t split = queues.find(':');
      if (colon == std::string::npos || split == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      total += static_cast<long>(std::stoul(queues.substr(split + 1), nullptr, 16));
    }
  }
  return read ? total : -1;
}

}  // namespace test
}  // namespace trelk

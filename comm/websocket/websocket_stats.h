#pragma once
// What one websocket connection has carried, in the relay connections' counters: messages and
// bytes received (handed to the reader), messages and bytes sent (every send attempt counts).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/fallback_connection.h"

namespace trelk {

// The live counters of a connection: written by sending threads and by the pool thread that
// completes a receive.
struct WebsocketCounters {
  std::atomic<uint64_t> packetsReceived{0};
  std::atomic<uint64_t> bytesReceived{0};
  std::atomic<uint64_t> packetsSent{0};
  std::atomic<uint64_t> bytesSent{0};

  void sent(uint64_t bytes) {
    packetsSent.fetch_add(1, std::memory_order_relaxed);
    bytesSent.fetch_add(bytes, std::memory_order_relaxed);
  }
  void received(uint64_t bytes) {
    packetsReceived.fetch_add(1, std::memory_order_relaxed);
    bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
  }
  ConnectionStats snapshot() const {
    ConnectionStats s;
    s.packetsReceived = packetsReceived.load(std::memory_order_relaxed);
    s.bytesReceived = bytesReceived.load(std::memory_order_relaxed);
    s.packetsSent = packetsSent.load(std::memory_order_relaxed);
    s.bytesSent = bytesSent.load(std::memory_order_relaxed);
    return s;
  }
};

// Unread messages a connection keeps for its reader, in bytes: well above a relay's stream
// windows. Past it the connection closes with 1009 ("message too big").
constexpr size_t kWebsocketMaxUnreadBytes = 16u * 1024u * 1024u;

// The end of one receive, shared by client and server connections: an error goes to the
// callback with length 0; a message longer than `size` gives 5 "Packet too large" and is
// dropped; otherwise it is counted, copied into `buffer` and reported with its length. True when
// the message reached the reader.
bool completeWebsocketReceive(const boost::system::error_code& error, const std::string& message,
                              unsigned char* buffer, size_t size,
                              const boost::function<void(const boost::system::error_code&, size_t)>& callback,
                              WebsocketCounters& counters);

}  // namespace trelk

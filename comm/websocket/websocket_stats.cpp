#include "comm/websocket/websocket_stats.h"

#include <cstring>


namespace trelk {

bool completeWebsocketReceive(const boost::system::error_code& error, const std::string& message,
                              unsigned char* buffer, size_t size,
                              const boost::function<void(const boost::system::error_code&, size_t)>& callback,
                              WebsocketCounters& counters) {
  if (error) {
    callback(error, 0);
    return false;
  }
  if (message.size() > size) {
    callback(trelkError(TrelkErrc::kPacketTooLarge), 0);
    return false;
  }
  counters.received(message.size());
  if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
  callback(error, message.size());
  return true;
}

}  // namespace trelk

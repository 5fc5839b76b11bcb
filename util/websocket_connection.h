#pragma once
// A websocket connection that carries whole packets: every packet sent is one binary message and
// every message received is one packet. The websocket client implements it; the actor
// framework's websocket channel and websocket endpoints only use this interface.
//
// Completions never run inside the call that starts the operation.
#include <cstddef>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include "util/websocket_connection_fwd.h"

namespace trelk {

class WebsocketConnection {
 public:
  virtual void close() = 0;
  // Sends `length` bytes as one binary message; the bytes are copied before the call returns.
  virtual void asyncSendPacket(const unsigned char* data, size_t length,
                               boost::function<void(const boost::system::error_code&)> callback) = 0;
  // Receives the next message into `buffer` (`size` bytes), which must stay valid until the
  // callback has run; the callback gets the error and the message's length.
  virtual void asyncRecvPacket(unsigned char* buffer, size_t size,
                               boost::function<void(const boost::system::error_code&, size_t)> callback) = 0;
  virtual ~WebsocketConnection() {}
};

}  // namespace trelk

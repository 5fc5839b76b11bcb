#pragma once
// Turns the bytes a network channel received into a framework message. The channel calls it for
// every datagram or websocket message and posts a non-empty result to the actor list.
#include <cstddef>

#include <boost/shared_ptr.hpp>

#include "framework/message.h"
#include "util/trelkendpoint.h"

class NetworkMessageFactory {
 public:
  virtual ~NetworkMessageFactory() {}
  // `data` holds `size` bytes from `endpoint`, valid only during the call. Empty when the bytes
  // make no message.
  virtual boost::shared_ptr<Message> createMessage(const unsigned char* data, size_t size, trelk::Endpoint endpoint) = 0;
};

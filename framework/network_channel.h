#pragma once
// The base of the channels through which an application's actors exchange datagrams and
// websocket messages with peers. The application owns its channels by shared pointer, runs them
// with Application::run and stops and closes them with Application::stop; endpoints refer back
// to the channel that received a message only weakly.
#include <boost/shared_ptr.hpp>

#include "framework/message.h"
#include "util/network_channel_fwd.h"
#include "util/trelkendpoint.h"

class NetworkChannel {
 public:
  virtual ~NetworkChannel() {}

  // Starts receiving; received messages go through the channel's NetworkMessageFactory to the
  // actor list.
  virtual void run() = 0;
  // Stops receiving and sending; pending operations end.
  virtual void stop() = 0;
  // Releases the channel's transport. Called after stop.
  virtual void close() = 0;
  // Serialises the message (a SerializableMessage) and sends it to the endpoint.
  virtual void sendMessage(const trelk::Endpoint& endpoint, const boost::shared_ptr<Message>& message) = 0;
};

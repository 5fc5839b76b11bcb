#pragma once
// What the UDP and websocket channels share: turning an outgoing message into the bytes to send,
// and handing received bytes through the factory to the actor list.
#include <cstddef>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "framework/message.h"
#include "framework/network_message_factory.h"
#include "util/trelkendpoint.h"

class AutomataList;

namespace trelk {
namespace net {

// The serialised message and its length. False, with an error line naming `channel`, when the
// message is null, not a SerializableMessage, has no bytes (size -1 or 0, or no buffer), or
// throws while serialising; then nothing is to be sent.
[[nodiscard]] bool serialiseForSending(const boost::shared_ptr<Message>& message, const char* channel,
                                       boost::shared_array<unsigned char>& data, size_t& size);

// Runs the factory over the received bytes and queues a non-empty result on the actor list.
// An exception from the factory is logged and the bytes are dropped.
void deliverReceived(NetworkMessageFactory& factory, AutomataList& actorList, const unsigned char* data,
                     size_t size, const trelk::Endpoint& from, const char* channel);

}  // namespace net
}  // namespace trelk

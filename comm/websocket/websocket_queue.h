#pragma once
// The websocket connections' received messages and the server's accepted connections wait in the
// engine's asynchronous queue; a message's length is its weight, so that a connection bounds its
// unread backlog with pushWithin.
#include "comm/streaming/async_queue.h"

namespace trelk {

template <typename T>
using WebsocketQueue = AsyncQueue<T>;

}  // namespace trelk

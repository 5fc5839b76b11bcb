/*
 * Runs a self-renewing receive loop for each websocket connection and sends single messages on
 * request. recvMessage enters a loop in the map, receiveNext starts one receive, and received
 * delivers its bytes and calls receiveNext again, so a loop's buffer serves one receive at a time.
 * The mutex guards the stop flag and the map. It is released before the calls into the connection,
 * the factory and the actor list, so that these may call back into the channel without deadlock.
 */
#include "framework/net/ws_channel_client.h"

#include <vector>

#include <boost/make_shared.hpp>

#include "base/log.h"
#include "framework/automata_list.h"
#include "framework/net/channel_messages.h"

namespace trelk {

namespace {
constexpr const char* kName = "Websocket channel";
}  // namespace

// One connection's receive loop: the connection (weakly) and the buffer of the receive in flight.
struct WSChannelClient::Loop {
  explicit Loop(const boost::shared_ptr<WebsocketConnection>& c) : connection(c), buffer(RECEIVE_BUFFER_SIZE) {}
  const boost::weak_ptr<WebsocketConnection> connection;
  std::vector<unsigned char> buffer;
};

boost::shared_ptr<WSChannelClient> WSChannelClient::create(const boost::shared_ptr<AutomataList>& actorList,
                                                           const boost::shared_ptr<NetworkMessageFactory>& factory) {
  return boost::shared_ptr<WSChannelClient>(new WSChannelClient(actorList, factory));
}

WSChannelClient::WSChannelClient(const boost::shared_ptr<AutomataList>& actorList,
                                 const boost::shared_ptr<NetworkMessageFactory>& factory)
    : actorList_(actorList), factory_(factory) {}

bool WSChannelClient::initialise(int& err) {
  err = 0;
  return true;
}

void WSChannelClient::recvMessage(const boost::shared_ptr<WebsocketConnection>& connection) {
  if (!connection) return;
  boost::shared_ptr<Loop> loop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    // Lookup and insertion share one lock, so two threads passing the same connection cannot both
    // start a loop on it.
    auto& slot = loops_[connection];
    if (slot) {
      TLOG_DEBUG << kName << ": connection is being read already";
      return;
    }
    slot = boost::make_shared<Loop>(connection);
    loop = slot;
  }
  receiveNext(loop);
}

void WSChannelClient::receiveNext(const boost::shared_ptr<Loop>& loop) {
  // The local share keeps the connection alive while the receive is started; the loop itself holds
  // it only weakly.
  const boost::shared_ptr<WebsocketConnection> connection = loop->connection.lock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || !connection) {
      forget(loop);
      return;
    }
  }
  const boost::shared_ptr<WSChannelClient> self = shared_from_this();
  // The handler's shares keep the channel and the buffer alive until the receive completes, even
  // if close has emptied the map.
  connection->asyncRecvPacket(loop->buffer.data(), loop->buffer.size(),
                              [self, loop](const boost::system::error_code& ec, size_t bytes) {
                                self->received(loop, ec, bytes);
                              });
}

void WSChannelClient::received(const boost::shared_ptr<Loop>& loop, const boost::system::error_code& ec, size_t bytes) {
  if (ec) {
    TLOG_DEBUG << kName << ": receive failed, reading of the connection ends: " << ec.message();
    std::lock_guard<std::mutex> lock(mutex_);
    // With its entry gone, a later recvMessage can start a new loop on the same connection.
    forget(loop);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      forget(loop);
      return;
    }
  }
  // A count of 65536 fills the buffer and is delivered; 65537 would read past its end, so that
  // message is dropped and the loop goes on.
  if (bytes > loop->buffer.size()) {
    TLOG_ERROR << kName << ": connection reported " << bytes << " bytes for a buffer of " << loop->buffer.size()
               << ", message dropped";
  } else if (factory_ && actorList_) {
    const Endpoint from(loop->connection, boost::weak_ptr<NetworkChannel>(shared_from_this()));
    net::deliverReceived(*factory_, *actorList_, loop->buffer.data(), bytes, from, kName);
  }
  receiveNext(loop);
}

void WSChannelClient::forget(const boost::shared_ptr<Loop>& loop) {
  // The map orders its keys by owner, not by address, so the entry is found even when the
  // connection has expired.
  const auto it = loops_.find(loop->connection);
  if (it != loops_.end() && it->second == loop) loops_.erase(it);
}

void WSChannelClient::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The entries stay in the map; each loop takes itself out when its receive completes and sees
  // the flag.
  stopped_ = true;
}

void WSChannelClient::close() {
  LoopMap loops;  // freed outside the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    loops.swap(loops_);
  }
}

void WSChannelClient::sendMessage(const Endpoint& endpoint, const boost::shared_ptr<Message>& message) {
  boost::shared_array<unsigned char> data;
  size_t size = 0;
  if (!net::serialiseForSending(message, kName, data, size)) return;
  const boost::shared_ptr<WebsocketConnection> connection = endpoint.websocketConnection();
  if (!connection) {
    TLOG_ERROR << kName << ": the endpoint has no live websocket connection, message not sent";
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      TLOG_ERROR << kName << ": stopped, message not sent";
      return;
    }
  }
  // Capturing the shared array keeps the bytes valid until the send has completed.
  connection->asyncSendPacket(data.get(), size, [data, size](const boost::system::error_code& ec) {
    if (ec) TLOG_ERROR << kName << ": could not send " << size << " bytes: " << ec.message();
  });
}

}  // namespace trelk

#pragma once
// The actor framework's websocket channel on the client side. It reads framework messages from
// the websocket connections it is given, one receive in flight per connection into a 64 KiB
// buffer, hands each through the message factory with a websocket endpoint of that connection
// and this channel, and queues a non-empty result on the actor list. sendMessage sends a
// SerializableMessage as one binary message on the endpoint's connection.
//
// Neither the connections nor the channel are owned by the other: the endpoint and the loop
// hold the connection weakly, and a receive in flight holds the channel.
#include <cstddef>
#include <map>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/network_channel.h"
#include "framework/network_message_factory.h"
#include "util/websocket_connection.h"

class AutomataList;

namespace trelk {

class WSChannelClient : public NetworkChannel, public boost::enable_shared_from_this<WSChannelClient> {
 public:
  static constexpr size_t RECEIVE_BUFFER_SIZE = 65536;

  static boost::shared_ptr<WSChannelClient> create(const boost::shared_ptr<AutomataList>& actorList,
                                                   const boost::shared_ptr<NetworkMessageFactory>& factory);
  WSChannelClient(const WSChannelClient&) = delete;
  WSChannelClient& operator=(const WSChannelClient&) = delete;

  // Nothing to open: true with 0 in `err`.
  bool initialise(int& err);
  // Starts the receive loop of `connection`: each completed receive is delivered and the next
  // one started, until a receive fails, the connection is gone or the channel stops. A
  // connection whose loop runs already, a null connection or a stopped channel is ignored.
  void recvMessage(const boost::shared_ptr<WebsocketConnection>& connection);
  void startReceiveMessages(const boost::shared_ptr<WebsocketConnection>& connection) { recvMessage(connection); }

  // Receiving starts per connection with recvMessage.
  void run() override {}
  // Ends every receive loop at its next completion and refuses later sends and loops.
  void stop() override;
  // Stops and lets go of every loop; receives still in flight keep their own buffers.
  void close() override;
  // One asyncSendPacket of the message's bytes on endpoint.websocketConnection(). A message that
  // is not serialisable or has no bytes, a connection that is gone, or a stopped channel gives
  // an error line and sends nothing.
  void sendMessage(const trelk::Endpoint& endpoint, const boost::shared_ptr<Message>& message) override;

 private:
  WSChannelClient(const boost::shared_ptr<AutomataList>& actorList, const boost::shared_ptr<NetworkMessageFactory>& factory);

  struct Loop;
  using LoopMap = std::map<boost::weak_ptr<WebsocketConnection>, boost::shared_ptr<Loop>,
                           boost::owner_less<boost::weak_ptr<WebsocketConnection>>>;
  void receiveNext(const boost::shared_ptr<Loop>& loop);
  void received(const boost::shared_ptr<Loop>& loop, const boost::system::error_code& ec, size_t bytes);
  // Under mutex_: takes the loop out of the map.
  void forget(const boost::shared_ptr<Loop>& loop);

  const boost::shared_ptr<AutomataList> actorList_;
  const boost::shared_ptr<NetworkMessageFactory> factory_;

  mutable std::mutex mutex_;  // guards the flag and the loop map
  bool stopped_ = false;
  LoopMap loops_;
};

}  // namespace trelk

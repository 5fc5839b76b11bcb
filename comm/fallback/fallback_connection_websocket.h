#pragma once
// A relay connection over one websocket to the gateway's websocket URL: each packet is one binary
// message. Websocket relays are never encrypted, so the handshake is always GW_CONN_U. It has no
// timer of its own; the owner's stop() closes the websocket and ends what is outstanding.
//
// Once stopped, or once its websocket has closed, it is no longer open and reports closed, so an
// owner stops sending on a dead relay.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include "comm/fallback/fallback_connection_base.h"
#include "comm/fallback/fallback_connection_context.h"
#include "comm/framing/fallback_connection.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "util/object_tracker.h"
#include "util/state_door.h"

namespace trelk {

class FallbackConnectionWebsocket
    : public FallbackConnection,
      public boost::enable_shared_from_this<FallbackConnectionWebsocket> {
 public:
  // The largest gateway answer read.
  static constexpr size_t ANSWER_BUFFER_SIZE = 65556;

  // Unconnected; nothing is sent yet.
  static boost::shared_ptr<FallbackConnectionWebsocket> create(
      FallbackConnectionContext::Ptr context, boost::shared_ptr<WebsocketClientConnection> websocket);

  void asyncConnect(Handler handler) override;
  // Before the data phase the handler gets 7, posted; nothing is sent.
  void asyncSendPacket(const uint8_t* data, size_t length, Handler handler) override;
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override;
  // Closes the websocket (1000 "ok"); the state stays. Always true.
  bool stop() override;
  // Nothing to do: stop() is the end of this relay.
  bool close() override { return false; }
  bool isOpen() const override { return state_.is(FB_DATA) && !isClosed(); }
  bool isClosed() const override { return stopped_ || websocket_->isStopped(); }
  bool isReliable() const override { return context_->isReliable(isOpen()); }
  bool isMicroTcpFallback() const override { return context_->isMicroTcpFallback(); }
  bool requiresKeepAlive() const override { return context_->requiresKeepAlive(); }
  TSI tsi() const override { return TSI(); }
  std::string name() const override { return "websocket"; }
  Endpoint endpoint() const override { return Endpoint(); }
  Endpoint local() const override { return Endpoint(); }
  std::string stateString() const override { return std::string(); }
  // The websocket's counters, the handshake messages included.
  ConnectionStats getConnectionStats() const override { return websocket_->getConnectionStats(); }

  int state() const { return state_.get(); }
  // FB_INIT → FB_CONNECTING → FB_HANDSHAKE → FB_DATA; a failed step → FB_FAILED. Neither FB_DATA
  // nor FB_FAILED is left: stop() closes the websocket and leaves the state.
  static bool transitionAllowed(int from, int to);

 private:
  struct Key {};

 public:
  FallbackConnectionWebsocket(Key, FallbackConnectionContext::Ptr context,
                              boost::shared_ptr<WebsocketClientConnection> websocket);

 private:
  void handleConnected(const boost::system::error_code& error, const Handler& handler);
  void handleWriteHandshake(const boost::system::error_code& error, const Handler& handler);
  void handleReadHandshake(const boost::system::error_code& error, size_t bytes,
                           const Handler& handler);
  void fail(const boost::system::error_code& error, const Handler& handler);
  // A step that finds the relay stopped fails the connect with error 2 and returns true.
  bool failIfStopped(const Handler& handler);

  // Read from the owner's threads while the handshake steps run on the pool.
  StateDoor<int> state_{FB_INIT, &FallbackConnectionWebsocket::transitionAllowed};
  ObjectTracker tracker_;
  std::array<uint8_t, ANSWER_BUFFER_SIZE> answer_;
  const boost::shared_ptr<WebsocketClientConnection> websocket_;
  // Handed to the handshake builder and verifier; nothing sets it.
  const std::string name_;
  const FallbackConnectionContext::Ptr context_;
  std::atomic<bool> stopped_{false};
};

}  // namespace trelk

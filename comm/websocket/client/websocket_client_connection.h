#pragma once
// One client websocket connection to one URL, carrying one packet per binary message. Made by
// WebsocketClientManager::createConnection; used as createConnection, asyncConnect once, then
// sends and receives (one receive outstanding when order matters), then close().
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "comm/websocket/client/websocket_client_manager.h"
#include "comm/websocket/websocket_queue.h"
#include "comm/websocket/websocket_send_gate.h"
#include "comm/websocket/websocket_stats.h"
#include "util/trelk_error.h"
#include "util/websocket_connection.h"

namespace trelk {

class WebsocketClientConnection : public WebsocketConnection,
                                  public boost::enable_shared_from_this<WebsocketClientConnection> {
 public:
  using ConnectCallback = boost::function<void(const boost::system::error_code&)>;
  using RecvCallback = boost::function<void(const boost::system::error_code&, size_t)>;
  using MessagePtr = WebsocketClientManager::Endpoint::message_ptr;

  static boost::shared_ptr<WebsocketClientConnection> create(const boost::shared_ptr<WebsocketClientManager>& manager,
                                                             const WebsocketClientManager::LibraryConnection& connection,
                                                             boost::asio::io_service& io,
                                                             boost::asio::io_service& loop);
  struct Key {
   private:
    Key() {}
    friend class WebsocketClientConnection;
  };
  // Through create() only.
  WebsocketClientConnection(Key, const boost::shared_ptr<WebsocketClientManager>& manager,
                            const WebsocketClientManager::LibraryConnection& connection, boost::asio::io_service& io,
                            boost::asio::io_service& loop);
  ~WebsocketClientConnection() override;

  // Opens the websocket; the callback gets exactly one report: 0 "success" or 7 "Connection is
  // closed". A connect asked for again, or on a stopped connection, gets 7 itself.
  void asyncConnect(const ConnectCallback& callback);
  // Completes once the message is within the connection's unsent bound (see WebsocketSendGate);
  // a peer that does not read so holds the sender back.
  void asyncSendPacket(const unsigned char* data, size_t length,
                       boost::function<void(const boost::system::error_code&)> callback) override;
  void asyncRecvPacket(unsigned char* buffer, size_t size, RecvCallback callback) override;
  void close() override;

  void stopFromManager();
  // True once the connection has left its manager: closed by either side, failed or stopped.
  bool isStopped() const { return stopped_; }
  ConnectionStats getConnectionStats() const { return counters_.snapshot(); }

  void onOpen(websocketpp::connection_hdl hdl);
  void onClose(websocketpp::connection_hdl hdl);
  void onFail(websocketpp::connection_hdl hdl);
  void onMessage(websocketpp::connection_hdl hdl, MessagePtr message);
  // The library's question whether to answer a ping: not while the unsent bytes are past the
  // bound, so that a peer pinging without reading cannot grow them.
  bool onPing(websocketpp::connection_hdl hdl, std::string payload);
  void packetPopped(const boost::system::error_code& error, const std::string& message, unsigned char* buffer,
                    size_t size, const RecvCallback& callback);

  websocketpp::connection_hdl handle() const { return connection_->get_handle(); }

 private:
  // Under mutex_: hands a stored connect callback error 7.
  void failConnectLocked();
  void postConnect(ConnectCallback callback, TrelkErrc code);

  const boost::shared_ptr<WebsocketClientManager> manager_;
  const WebsocketClientManager::LibraryConnection connection_;
  WebsocketCounters counters_;
  boost::asio::io_service& io_;
  WebsocketQueue<std::string> queue_;
  std::shared_ptr<WebsocketSendGate> gate_;
  boost::mutex mutex_;  // the connect callback and the connect flag
  ConnectCallback connectCallback_;
  bool connectAsked_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace trelk

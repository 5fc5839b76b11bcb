#pragma once
// One accepted websocket connection, carrying one packet per binary message, with an optional
// inactivity monitor: with a period set, a connection whose traffic has not reached or left the
// application for one to two periods is closed. Made by the server manager when a client's
// opening handshake succeeds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "comm/websocket/server/websocket_server_manager.h"
#include "comm/websocket/websocket_queue.h"
#include "comm/websocket/websocket_send_gate.h"
#include "comm/websocket/websocket_stats.h"
#include "util/clock.h"
#include "util/object_tracker.h"
#include "util/websocket_connection.h"

namespace trelk {

class WebsocketServerConnection : public WebsocketConnection,
                                  public boost::enable_shared_from_this<WebsocketServerConnection> {
 public:
  using RecvCallback = boost::function<void(const boost::system::error_code&, size_t)>;
  using MessagePtr = WebsocketServerManager::Endpoint::message_ptr;

  // The inactivity monitor runs on `time` (null: the real clock on `io`).
  static boost::shared_ptr<WebsocketServerConnection> create(const boost::shared_ptr<WebsocketServerManager>& manager,
                                                             const websocketpp::connection_hdl& hdl,
                                                             boost::asio::io_service& io,
                                                             boost::asio::io_service& loop,
                                                             const std::shared_ptr<Clock>& time = nullptr);
  struct Key {
   private:
    Key() {}
    friend class WebsocketServerConnection;
  };
  // Through create() only.
  WebsocketServerConnection(Key, const boost::shared_ptr<WebsocketServerManager>& manager,
                            const websocketpp::connection_hdl& hdl, boost::asio::io_service& io,
                            boost::asio::io_service& loop, const std::shared_ptr<Clock>& time);
  ~WebsocketServerConnection() override = default;

  // Completes once the message is within the connection's unsent bound (see WebsocketSendGate);
  // a peer that does not read so holds the sender back.
  void asyncSendPacket(const unsigned char* data, size_t length,
                       boost::function<void(const boost::system::error_code&)> callback) override;
  void asyncRecvPacket(unsigned char* buffer, size_t size, RecvCallback callback) override;
  void close() override;

  // Arms the monitor with `period` milliseconds (negative: off, a waiting check dropped); a second
  // call restarts it.
  void startInactivityMonitor(int period);
  void stopFromManager();
  ConnectionStats getConnectionStats() const { return counters_.snapshot(); }

  void onClose(websocketpp::connection_hdl hdl);
  void onFail(websocketpp::connection_hdl hdl);
  void onMessage(websocketpp::connection_hdl hdl, MessagePtr message);
  // The library's question whether to answer a ping: not while the unsent bytes are past the
  // bound, so that a peer pinging without reading cannot grow them.
  bool onPing(websocketpp::connection_hdl hdl, std::string payload);
  void packetPopped(const boost::system::error_code& error, const std::string& message, unsigned char* buffer,
                    size_t size, const RecvCallback& callback);
  void startInactivityTimer();
  void inactivityTimeout();

  const websocketpp::connection_hdl& handle() const { return hdl_; }

 private:

  ObjectTracker tracker_{"trelk::WebsocketServerConnection"};
  const boost::shared_ptr<WebsocketServerManager> manager_;
  const websocketpp::connection_hdl hdl_;
  WebsocketCounters counters_;
  boost::asio::io_service& io_;
  WebsocketQueue<std::string> queue_;
  std::shared_ptr<WebsocketSendGate> gate_;
  boost::mutex timerMutex_;  // the period and the timer, armed and cancelled from several threads
  int32_t period_ = -1;
  const std::unique_ptr<Timer> timer_;
  std::atomic<bool> activity_{false};
};

}  // namespace trelk

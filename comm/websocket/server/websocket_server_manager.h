#pragma once
// The plain ("ws") websocket server: listens on one port (IPv6 wildcard, dual-stack), accepts
// websocket connections and hands each out through asyncAccept. Every library handler runs on
// the loop thread; accepts, sends and receives complete on the shared io-service pool.
//
// The library's endpoint, acceptor and connections are not thread-safe: once the loop runs,
// every call on them is made on the loop thread (posted there from any other thread). start(),
// stop() and cleanup() may be called from any thread, also at the same time; they take turns.
//
// Used as: constructor, start(), asyncAccept after each completion, stop(), cleanup().
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/websocket/websocket_queue.h"
#include "util/clock.h"
#include "util/object_tracker.h"

namespace trelk {

class WebsocketServerConnection;

class WebsocketServerManager : public boost::enable_shared_from_this<WebsocketServerManager> {
 public:
  using Endpoint = websocketpp::server<websocketpp::config::asio>;
  using AcceptCallback =
      boost::function<void(const boost::system::error_code&, boost::shared_ptr<WebsocketServerConnection>)>;

  // Its loop's logging flag comes from `settings` as it starts. The connections' inactivity
  // monitors run on `time` (null: the real clock).
  explicit WebsocketServerManager(uint16_t port,
                                  ConnectionSettingsSource settings = configurationSettings(),
                                  std::shared_ptr<Clock> time = nullptr);
  ~WebsocketServerManager();
  WebsocketServerManager(const WebsocketServerManager&) = delete;
  WebsocketServerManager& operator=(const WebsocketServerManager&) = delete;

  // Runs the loop, listens and accepts; false (with an error line) when the port cannot be
  // listened on or accepting cannot start. The loop runs until stop() either way. False at once
  // when started already, stopped or cleaned up: a stopped manager stays stopped.
  [[nodiscard]] bool start();
  // The next accepted connection, or 2 "stopped" and an empty pointer once stopped.
  void asyncAccept(const AcceptCallback& callback);
  // On the loop thread: queues one binary message; `ec` holds the library's error.
  void send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
            boost::system::error_code& ec);
  // On the loop thread: the connection's bytes queued and not yet written (0 when it is gone).
  size_t bufferedAmount(const websocketpp::connection_hdl& hdl) const;
  // Takes the connection out and closes it with 1000; nothing when it is out already.
  void closeConnection(const boost::shared_ptr<WebsocketServerConnection>& connection);
  void closeConnection(const boost::shared_ptr<WebsocketServerConnection>& connection, uint16_t code,
                       const std::string& reason);
  void stopAllConnections();
  // Ends accepting and listening, closes every connection with 1001 and ends the loop thread.
  // Close frames already queued get a short bounded time to leave. A second call does nothing
  // more.
  void stop();
  // Lets go of the endpoint and with it the open handler's share of the manager.
  void cleanup();

  void onOpen(websocketpp::connection_hdl hdl);
  void initConnectionCallbacks(const websocketpp::connection_hdl& hdl,
                               const boost::shared_ptr<WebsocketServerConnection>& connection);
  void clearConnectionCallbacks(const websocketpp::connection_hdl& hdl);

 private:
  using Map = std::map<websocketpp::connection_hdl, boost::shared_ptr<WebsocketServerConnection>,
                       std::owner_less<websocketpp::connection_hdl>>;
  [[nodiscard]] bool onLoopThread() const;
  void closeOnLoop(const boost::shared_ptr<Endpoint>& ep, const websocketpp::connection_hdl& hdl,
                   uint16_t code, const std::string& reason);
  // The endpoint, or empty after cleanup().
  boost::shared_ptr<Endpoint> endpoint() const;

  ObjectTracker tracker_{"trelk::WebsocketServerManager"};
  const uint16_t port_;
  const ConnectionSettingsSource settings_;
  const std::shared_ptr<Clock> time_;
  // Taken first, by start(), stop() and cleanup() only, for their whole run. No library handler
  // takes it, so their bounded waits for the loop cannot block it.
  boost::mutex lifecycleMutex_;
  bool shutDown_ = false;  // under lifecycleMutex_: listening ended, connections closed
  mutable boost::mutex mutex_;  // the map, the endpoint pointer, the loop and stopping_; no call under it
  boost::shared_ptr<Endpoint> endpoint_;
  WebsocketQueue<boost::shared_ptr<WebsocketServerConnection>> acceptQueue_;
  Map connections_;
  bool stopping_ = false;  // connections opening now are closed, not accepted; start() refused
  boost::shared_ptr<boost::thread> loop_;
  boost::thread::id loopId_;
};

}  // namespace trelk

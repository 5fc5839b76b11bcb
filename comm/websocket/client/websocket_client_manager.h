#pragma once
// The plain ("ws") websocket client: one library endpoint, the thread that runs its loop, and
// the connections it has made. Every library handler runs on the loop thread; every completion
// a connection reports is posted to the shared io-service pool.
//
// The library's endpoint and connections are not thread-safe: once the loop runs, every call that
// changes them is made on the loop thread (posted there from any other thread), and none under a
// lock of this manager. init() and stop() may be called from any thread, also at the same time.
//
// Made only by create(). The owner calls stop() (then cleanup()) before it lets go: the
// connections hold the manager and the manager's map holds them until they close or stop.
#include <map>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "comm/framing/connection_settings.h"
#include "util/trelk_io_service.h"

namespace trelk {

class WebsocketClientConnection;

class WebsocketClientManager : public boost::enable_shared_from_this<WebsocketClientManager> {
 public:
  using Endpoint = websocketpp::client<websocketpp::config::asio_client>;
  using LibraryConnection = Endpoint::connection_ptr;

  // A started manager, or empty when it cannot start. Its loop's logging flag comes from
  // `settings` as it starts.
  static boost::shared_ptr<WebsocketClientManager> create(
      ConnectionSettingsSource settings = configurationSettings());

  explicit WebsocketClientManager(ConnectionSettingsSource settings = configurationSettings());
  // Stops nothing the owner should have stopped, except that a loop still running is ended
  // first so the endpoint is never destroyed under it.
  ~WebsocketClientManager();
  WebsocketClientManager(const WebsocketClientManager&) = delete;
  WebsocketClientManager& operator=(const WebsocketClientManager&) = delete;

  // Starts the "WebsocketClient" io service and the loop thread; false when either cannot start.
  // False at once when started already or stopped: a stopped manager stays stopped.
  [[nodiscard]] bool init();
  // A connection to `url`, not yet connected; empty after stop() or when the library refuses
  // the URL (not a URL, "wss").
  boost::shared_ptr<WebsocketClientConnection> createConnection(const std::string& url);
  // Starts the connect on the loop thread; its outcome reaches the connection's handlers.
  void startConnect(const LibraryConnection& connection);
  // On the loop thread: queues one binary message; `ec` holds the library's error value
  // (generic category).
  void send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
            boost::system::error_code& ec);
  // Takes the connection out of the manager and closes it with 1000 "ok"; nothing when it is
  // out already.
  void closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection);
  // The same with another close code and reason.
  void closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection, uint16_t code,
                       const std::string& reason);
  // Closes every connection with 1001 and stops it.
  void stopAllConnections();
  // Refuses new connections, closes the live ones with 1001 and ends the loop thread. Close
  // frames already queued get a short bounded time to leave. A second call does nothing more.
  void stop();
  void cleanup() {}

  void initConnectionCallbacks(const LibraryConnection& connection,
                               const boost::shared_ptr<WebsocketClientConnection>& wrapper);
  // On the loop thread (posted there from any other).
  void clearConnectionCallbacks(const websocketpp::connection_hdl& hdl);

 private:
  using Map = std::map<websocketpp::connection_hdl, boost::shared_ptr<WebsocketClientConnection>,
                       std::owner_less<websocketpp::connection_hdl>>;
  // Out of the map already: clears its handlers and closes it on the loop, then stops the wrapper.
  void closeTaken(const websocketpp::connection_hdl& hdl, const boost::shared_ptr<WebsocketClientConnection>& wrapper,
                  uint16_t code, const std::string& reason);
  [[nodiscard]] bool onLoopThread() const;

  const ConnectionSettingsSource settings_;
  const boost::shared_ptr<Endpoint> endpoint_;
  // Taken first, by init() and stop() only, for their whole run (stop() on the loop thread
  // excepted: it must not wait for a stop() that joins that thread).
  boost::mutex lifecycleMutex_;
  mutable boost::mutex mutex_;  // the flags, the map, the loop and its id; no call under it
  bool stopped_ = false;   // new connections refused, init() refused
  bool shutDown_ = false;  // connections closed, the work guard dropped
  Map connections_;
  boost::shared_ptr<boost::thread> loop_;
  boost::thread::id loopId_;
  std::shared_ptr<TrelkIoService> ioService_;
};

}  // namespace trelk

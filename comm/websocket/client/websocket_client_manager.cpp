#include "comm/websocket/client/websocket_client_manager.h"

#include <exception>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/websocket_loop.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {
// The handlers hold the wrapper: dropping them ends that cycle.
void dropHandlers(const WebsocketClientManager::LibraryConnection& connection) {
  connection->set_open_handler(nullptr);
  connection->set_close_handler(nullptr);
  connection->set_fail_handler(nullptr);
  connection->set_message_handler(nullptr);
  connection->set_ping_handler(nullptr);
}
}  // namespace

boost::shared_ptr<WebsocketClientManager> WebsocketClientManager::create(
    ConnectionSettingsSource settings) {
  auto manager = boost::make_shared<WebsocketClientManager>(std::move(settings));
  if (!manager->init()) return {};
  return manager;
}

WebsocketClientManager::WebsocketClientManager(ConnectionSettingsSource settings)
    : settings_(settings ? std::move(settings) : configurationSettings()),
      endpoint_(boost::make_shared<Endpoint>()),
      ioService_(std::make_shared<TrelkIoService>("WebsocketClient")) {
  TLOG_TRACE << "WebsocketClientManager::WebsocketClientManager " << this;
}

WebsocketClientManager::~WebsocketClientManager() {
  TLOG_TRACE << "WebsocketClientManager::~WebsocketClientManager " << this;
  if (loop_) abandonLoop(endpoint_.get(), *loop_);
}

bool WebsocketClientManager::init() {
  boost::mutex::scoped_lock turn(lifecycleMutex_);
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (loop_ || stopped_) return false;
  }
  try {
    ioService_->start(1);
    auto loop = startLoop(endpoint_, settings_().websocketStdoutLogging);
    boost::mutex::scoped_lock lock(mutex_);
    loop_ = loop;
    loopId_ = loop->get_id();
  } catch (const std::exception& e) {
    TLOG_ERROR << "WebsocketClientManager::init: cannot start: " << e.what();
    return false;
  }
  return true;
}

bool WebsocketClientManager::onLoopThread() const {
  boost::mutex::scoped_lock lock(mutex_);
  return loop_ && loopId_ == boost::this_thread::get_id();
}

boost::shared_ptr<WebsocketClientConnection> WebsocketClientManager::createConnection(const std::string& url) {
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (stopped_) return {};
  }
  // The library makes connections under its own lock; one not yet started is this thread's alone.
  websocketpp::lib::error_code ec;
  LibraryConnection connection = endpoint_->get_connection(url, ec);
  if (ec || !connection) {
    TLOG_ERROR << "Websocket connection could not be created: " << (ec ? ec.message() : std::string("no connection"))
               << ", address: " << url;
    return {};
  }
  auto wrapper = WebsocketClientConnection::create(shared_from_this(), connection, TrelkIoServiceSingleton::instance(),
                                                   endpoint_->get_io_service());
  // Before it is in the map: from then on a stop may clear them on the loop.
  initConnectionCallbacks(connection, wrapper);
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (!stopped_) {
      connections_[connection->get_handle()] = wrapper;
      return wrapper;
    }
  }
  // Stopped meanwhile: never started, so its handlers are still this thread's to drop.
  dropHandlers(connection);
  return {};
}

void WebsocketClientManager::initConnectionCallbacks(const LibraryConnection& connection,
                                                     const boost::shared_ptr<WebsocketClientConnection>& wrapper) {
  using namespace boost::placeholders;
  connection->set_open_handler(boost::bind(&WebsocketClientConnection::onOpen, wrapper, _1));
  connection->set_close_handler(boost::bind(&WebsocketClientConnection::onClose, wrapper, _1));
  connection->set_fail_handler(boost::bind(&WebsocketClientConnection::onFail, wrapper, _1));
  connection->set_message_handler(boost::bind(&WebsocketClientConnection::onMessage, wrapper, _1, _2));
  connection->set_ping_handler(boost::bind(&WebsocketClientConnection::onPing, wrapper, _1, _2));
}

void WebsocketClientManager::clearConnectionCallbacks(const websocketpp::connection_hdl& hdl) {
  // Also asked for by a connection closing on another thread, while the loop may be calling them.
  dispatchOnLoop(onLoopThread(), endpoint_, [hdl](Endpoint& e) {
    websocketpp::lib::error_code ec;
    LibraryConnection connection = e.get_con_from_hdl(hdl, ec);
    if (ec || !connection) {
      TLOG_ERROR << "This should not happen";
      return;
    }
    dropHandlers(connection);
  });
}

void WebsocketClientManager::startConnect(const LibraryConnection& connection) {
  // Weak: a connect the loop never runs must not keep the connection, whose handlers hold this manager.
  const websocketpp::lib::weak_ptr<Endpoint::connection_type> weak = connection;
  dispatchOnLoop(onLoopThread(), endpoint_, [weak](Endpoint& e) {
    if (const auto c = weak.lock()) e.connect(c);
  });
}

void WebsocketClientManager::send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
                                  boost::system::error_code& ec) {
  websocketpp::lib::error_code sent;
  endpoint_->send(hdl, data, length, websocketpp::frame::opcode::binary, sent);
  ec = boost::system::error_code(sent.value(), boost::system::generic_category());
  TLOG_TRACE << "PacketConnectionWebsocket::asyncSendPacket end " << this;
}

void WebsocketClientManager::closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection) {
  closeConnection(connection, websocketpp::close::status::normal, "ok");
}

void WebsocketClientManager::closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection,
                                             uint16_t code, const std::string& reason) {
  const websocketpp::connection_hdl hdl = connection->handle();
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (connections_.erase(hdl) == 0) return;
  }
  closeTaken(hdl, connection, code, reason);
}

void WebsocketClientManager::closeTaken(const websocketpp::connection_hdl& hdl,
                                        const boost::shared_ptr<WebsocketClientConnection>& wrapper, uint16_t code,
                                        const std::string& reason) {
  clearConnectionCallbacks(hdl);
  dispatchOnLoop(onLoopThread(), endpoint_, [hdl, code, reason](Endpoint& e) {
    websocketpp::lib::error_code ignored;
    e.close(hdl, code, reason, ignored);
  });
  wrapper->stopFromManager();
}

void WebsocketClientManager::stopAllConnections() {
  Map taken;
  {
    boost::mutex::scoped_lock lock(mutex_);
    // All at once: a close asked for meanwhile finds each one out already, and sends no second frame.
    taken.swap(connections_);
  }
  for (const auto& entry : taken) closeTaken(entry.first, entry.second, websocketpp::close::status::going_away, "");
}

void WebsocketClientManager::stop() {
  const bool onLoop = onLoopThread();
  boost::mutex::scoped_lock turn(lifecycleMutex_, boost::defer_lock);
  if (!onLoop) turn.lock();
  bool first = false;
  boost::shared_ptr<boost::thread> loop;
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopped_ = true;
    first = !shutDown_;
    shutDown_ = true;
    loop = loop_;
  }
  TLOG_TRACE << "WebsocketClientManager::stop";
  if (!loop) return;
  if (first) {
    stopAllConnections();
    // Queued behind the closes: without the work guard the loop ends once their handshakes are done.
    dispatchOnLoop(onLoop, endpoint_, [](Endpoint& e) { e.stop_perpetual(); });
  }
  endLoop(onLoop, *endpoint_, *loop);
}

}  // namespace trelk

#include "comm/websocket/client/websocket_client_manager.h"

#include <chrono>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/websocket/client/websocket_client_connection.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {
// How long stop() lets close frames already queued leave before it ends the loop.
constexpr auto kCloseFlushTime = boost::chrono::milliseconds(1000);
}  // namespace

boost::shared_ptr<WebsocketClientManager> WebsocketClientManager::create() {
  auto manager = boost::make_shared<WebsocketClientManager>();
  if (!manager->init()) return {};
  return manager;
}

WebsocketClientManager::WebsocketClientManager() : ioService_(std::make_shared<TrelkIoService>("WebsocketClient")) {
  TLOG_TRACE << "WebsocketClientManager::WebsocketClientManager " << this;
}

WebsocketClientManager::~WebsocketClientManager() {
  TLOG_TRACE << "WebsocketClientManager::~WebsocketClientManager " << this;
  if (loop_ && loop_->joinable()) {
    endpoint_.stop();
    if (loop_->get_id() == boost::this_thread::get_id()) {
      loop_->detach();
    } else {
      loop_->join();
    }
  }
}

bool WebsocketClientManager::init() {
  try {
    ioService_->start(1);
    endpoint_.clear_access_channels(websocketpp::log::alevel::all);
    endpoint_.clear_error_channels(websocketpp::log::elevel::all);
    if (Configuration::instance->enableWebsocketStdoutLogging(false) != 0) {
      endpoint_.set_access_channels(websocketpp::log::alevel::all);
      endpoint_.set_error_channels(websocketpp::log::elevel::all);
    }
    endpoint_.init_asio();
    endpoint_.start_perpetual();
    loop_ = boost::make_shared<boost::thread>([this] { endpoint_.run(); });
  } catch (const std::exception& e) {
    TLOG_ERROR << "WebsocketClientManager::init: cannot start: " << e.what();
    return false;
  }
  return true;
}

boost::shared_ptr<WebsocketClientConnection> WebsocketClientManager::createConnection(const std::string& url) {
  boost::mutex::scoped_lock lock(mutex_);
  if (stopped_) return {};
  websocketpp::lib::error_code ec;
  LibraryConnection connection = endpoint_.get_connection(url, ec);
  if (ec || !connection) {
    TLOG_ERROR << "Websocket connection could not be created: " << (ec ? ec.message() : std::string("no connection"))
               << ", address: " << url;
    return {};
  }
  auto wrapper = WebsocketClientConnection::create(shared_from_this(), connection, TrelkIoServiceSingleton::instance(),
                                                   endpoint_.get_io_service());
  connections_[connection->get_handle()] = wrapper;
  initConnectionCallbacks(connection, wrapper);
  return wrapper;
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
  websocketpp::lib::error_code ec;
  LibraryConnection connection = endpoint_.get_con_from_hdl(hdl, ec);
  if (ec || !connection) {
    TLOG_ERROR << "This should not happen";
    return;
  }
  connection->set_open_handler(nullptr);
  connection->set_close_handler(nullptr);
  connection->set_fail_handler(nullptr);
  connection->set_message_handler(nullptr);
  connection->set_ping_handler(nullptr);
}

void WebsocketClientManager::startConnect(const LibraryConnection& connection) { endpoint_.connect(connection); }

void WebsocketClientManager::send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
                                  boost::system::error_code& ec) {
  websocketpp::lib::error_code sent;
  {
    boost::mutex::scoped_lock lock(mutex_);
    endpoint_.send(hdl, data, length, websocketpp::frame::opcode::binary, sent);
  }
  ec = boost::system::error_code(sent.value(), boost::system::generic_category());
  TLOG_TRACE << "PacketConnectionWebsocket::asyncSendPacket end " << this;
}

void WebsocketClientManager::closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection) {
  closeConnection(connection, websocketpp::close::status::normal, "ok");
}

void WebsocketClientManager::closeConnection(const boost::shared_ptr<WebsocketClientConnection>& connection,
                                             uint16_t code, const std::string& reason) {
  const websocketpp::connection_hdl hdl = connection->handle();
  boost::mutex::scoped_lock lock(mutex_);
  if (connections_.erase(hdl) == 0) return;
  closeLocked(hdl, connection, code, reason);
}

void WebsocketClientManager::closeLocked(const websocketpp::connection_hdl& hdl,
                                         const boost::shared_ptr<WebsocketClientConnection>& wrapper, uint16_t code,
                                         const std::string& reason) {
  // The library's connection state belongs to the loop thread: a close asked for on another
  // thread is run there (the loop ends before the endpoint goes).
  auto close = [this, hdl, code, reason] {
    websocketpp::lib::error_code ignored;
    endpoint_.close(hdl, code, reason, ignored);
  };
  if (loop_ && loop_->get_id() == boost::this_thread::get_id()) {
    close();
  } else {
    boost::asio::post(endpoint_.get_io_service(), close);
  }
  clearConnectionCallbacks(hdl);
  wrapper->stopFromManager();
}

void WebsocketClientManager::stopAllConnections() {
  boost::mutex::scoped_lock lock(mutex_);
  for (const auto& entry : connections_) closeLocked(entry.first, entry.second, websocketpp::close::status::going_away, "");
  connections_.clear();
}

void WebsocketClientManager::stop() {
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopped_ = true;
  }
  TLOG_TRACE << "WebsocketClientManager::stop";
  if (!loop_) return;
  endpoint_.stop_perpetual();
  stopAllConnections();
  endLoop();
}

void WebsocketClientManager::endLoop() {
  if (!loop_->joinable()) return;
  if (loop_->get_id() == boost::this_thread::get_id()) {
    // Stopped from a handler: the loop ends when the handler returns.
    endpoint_.stop();
    return;
  }
  // Without the work guard the loop ends once the close handshakes are done; past the bound
  // it is stopped where it is.
  if (!loop_->try_join_for(kCloseFlushTime)) {
    endpoint_.stop();
    loop_->join();
  }
}

}  // namespace trelk

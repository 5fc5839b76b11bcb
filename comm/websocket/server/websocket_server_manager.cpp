#include "comm/websocket/server/websocket_server_manager.h"

#include <exception>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/websocket/server/websocket_server_connection.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {
// How long stop() lets close frames already queued leave before it ends the loop.
constexpr auto kCloseFlushTime = boost::chrono::milliseconds(1000);
}  // namespace

WebsocketServerManager::WebsocketServerManager(uint16_t port)
    : port_(port), endpoint_(boost::make_shared<Endpoint>()), acceptQueue_(TrelkIoServiceSingleton::instance()) {}

WebsocketServerManager::~WebsocketServerManager() {
  // Never destroy the endpoint under its own loop.
  if (loop_ && loop_->joinable()) {
    if (endpoint_) endpoint_->stop();
    if (loop_->get_id() == boost::this_thread::get_id()) {
      loop_->detach();
    } else {
      loop_->join();
    }
  }
}

boost::shared_ptr<WebsocketServerManager::Endpoint> WebsocketServerManager::endpoint() const {
  boost::mutex::scoped_lock lock(mutex_);
  return endpoint_;
}

bool WebsocketServerManager::start() {
  const boost::shared_ptr<Endpoint> ep = endpoint();
  if (!ep || loop_) return false;
  try {
    ep->clear_access_channels(websocketpp::log::alevel::all);
    ep->clear_error_channels(websocketpp::log::elevel::all);
    if (Configuration::instance->enableWebsocketStdoutLogging(false) != 0) {
      ep->set_access_channels(websocketpp::log::alevel::all);
      ep->set_error_channels(websocketpp::log::elevel::all);
    }
    ep->init_asio();
    ep->start_perpetual();
    loop_ = boost::make_shared<boost::thread>([ep] { ep->run(); });
  } catch (const std::exception& e) {
    TLOG_ERROR << "WebsocketServerManager::start: cannot start: " << e.what();
    return false;
  }
  using namespace boost::placeholders;
  ep->set_open_handler(boost::bind(&WebsocketServerManager::onOpen, shared_from_this(), _1));
  ep->set_reuse_addr(true);
  websocketpp::lib::error_code ec;
  ep->listen(boost::asio::ip::tcp::v6(), port_, ec);
  if (ec) {
    TLOG_ERROR << "Cannot listen on specified port " << ec.message();
    return false;
  }
  ep->start_accept(ec);
  if (ec) {
    TLOG_ERROR << "Cannot start accepting connections " << ec.message();
    return false;
  }
  return true;
}

void WebsocketServerManager::onOpen(websocketpp::connection_hdl hdl) {
  TLOG_TRACE << "Opened websocket connection";
  const auto ep = endpoint();
  if (!ep) return;
  auto connection = WebsocketServerConnection::create(shared_from_this(), hdl, TrelkIoServiceSingleton::instance(),
                                                      ep->get_io_service());
  initConnectionCallbacks(hdl, connection);
  bool stopped = false;
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopped = !endpoint_ || stopping_;
    if (!stopped) connections_[hdl] = connection;
  }
  if (stopped) {
    // Opened while the manager stops: nobody will accept it.
    clearConnectionCallbacks(hdl);
    websocketpp::lib::error_code ignored;
    ep->close(hdl, websocketpp::close::status::going_away, "", ignored);
    connection->stopFromManager();
    return;
  }
  acceptQueue_.push(connection);
}

void WebsocketServerManager::asyncAccept(const AcceptCallback& callback) {
  acceptQueue_.asyncPop(
      [callback](const boost::system::error_code& ec, const boost::shared_ptr<WebsocketServerConnection>& connection) {
        callback(ec, connection);
      });
}

void WebsocketServerManager::initConnectionCallbacks(const websocketpp::connection_hdl& hdl,
                                                     const boost::shared_ptr<WebsocketServerConnection>& connection) {
  const auto ep = endpoint();
  if (!ep) return;
  websocketpp::lib::error_code ec;
  Endpoint::connection_ptr con = ep->get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  using namespace boost::placeholders;
  con->set_close_handler(boost::bind(&WebsocketServerConnection::onClose, connection, _1));
  con->set_fail_handler(boost::bind(&WebsocketServerConnection::onFail, connection, _1));
  con->set_message_handler(boost::bind(&WebsocketServerConnection::onMessage, connection, _1, _2));
  con->set_ping_handler(boost::bind(&WebsocketServerConnection::onPing, connection, _1, _2));
}

void WebsocketServerManager::clearConnectionCallbacks(const websocketpp::connection_hdl& hdl) {
  const auto ep = endpoint();
  if (!ep) return;
  websocketpp::lib::error_code ec;
  Endpoint::connection_ptr con = ep->get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  con->set_close_handler(nullptr);
  con->set_fail_handler(nullptr);
  con->set_message_handler(nullptr);
  con->set_ping_handler(nullptr);
}

void WebsocketServerManager::send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
                                  boost::system::error_code& ec) {
  websocketpp::lib::error_code sent;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (endpoint_) {
      endpoint_->send(hdl, data, length, websocketpp::frame::opcode::binary, sent);
    } else {
      sent = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
    }
  }
  ec = boost::system::error_code(sent.value(), boost::system::generic_category());
  TLOG_TRACE << "PacketConnectionWebsocket::asyncSendPacket end " << this;
}

size_t WebsocketServerManager::bufferedAmount(const websocketpp::connection_hdl& hdl) const {
  const auto ep = endpoint();
  if (!ep) return 0;
  websocketpp::lib::error_code ec;
  const Endpoint::connection_ptr con = ep->get_con_from_hdl(hdl, ec);
  return ec || !con ? 0 : con->get_buffered_amount();
}

void WebsocketServerManager::closeConnection(const boost::shared_ptr<WebsocketServerConnection>& connection) {
  closeConnection(connection, websocketpp::close::status::normal, "");
}

void WebsocketServerManager::closeConnection(const boost::shared_ptr<WebsocketServerConnection>& connection,
                                             uint16_t code, const std::string& reason) {
  boost::shared_ptr<Endpoint> ep;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (connections_.erase(connection->handle()) == 0) return;
    ep = endpoint_;
  }
  if (ep) closeOnLoop(ep, connection->handle(), code, reason);
  connection->stopFromManager();
}

void WebsocketServerManager::closeOnLoop(const boost::shared_ptr<Endpoint>& ep,
                                         const websocketpp::connection_hdl& hdl, uint16_t code,
                                         const std::string& reason) {
  const boost::weak_ptr<Endpoint> weak = ep;
  auto close = [weak, hdl, code, reason] {
    websocketpp::lib::error_code ignored;
    if (const auto e = weak.lock()) e->close(hdl, code, reason, ignored);
  };
  if (loop_ && loop_->get_id() == boost::this_thread::get_id()) {
    close();
  } else {
    boost::asio::post(ep->get_io_service(), close);
  }
}

void WebsocketServerManager::stopAllConnections() {
  Map copy;
  boost::shared_ptr<Endpoint> ep;
  {
    boost::mutex::scoped_lock lock(mutex_);
    copy = connections_;
    ep = endpoint_;
  }
  for (const auto& entry : copy) {
    if (ep) closeOnLoop(ep, entry.first, websocketpp::close::status::going_away, "");
    entry.second->stopFromManager();
  }
  boost::mutex::scoped_lock lock(mutex_);
  // Only those closed here: one that closed itself meanwhile is gone already.
  for (const auto& entry : copy) connections_.erase(entry.first);
}

void WebsocketServerManager::stop() {
  acceptQueue_.close();
  const auto ep = endpoint();
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  if (!ep || !loop_) return;
  if (ep->is_listening()) {
    websocketpp::lib::error_code ignored;
    ep->stop_listening(ignored);
  }
  ep->stop_perpetual();
  stopAllConnections();
  if (!loop_->joinable()) return;
  if (loop_->get_id() == boost::this_thread::get_id()) {
    ep->stop();
    return;
  }
  // Without the work guard the loop ends once the close handshakes are done; past the bound
  // it is stopped where it is.
  if (!loop_->try_join_for(kCloseFlushTime)) {
    ep->stop();
    loop_->join();
  }
}

void WebsocketServerManager::cleanup() {
  boost::shared_ptr<Endpoint> released;
  {
    boost::mutex::scoped_lock lock(mutex_);
    // A loop still running keeps the endpoint until the destructor ends it.
    if (loop_ && loop_->joinable()) return;
    released.swap(endpoint_);
  }
}

}  // namespace trelk

#include "comm/websocket/server/websocket_server_manager.h"

#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/websocket/server/websocket_server_connection.h"
#include "comm/websocket/websocket_loop.h"
#include "util/trelk_io_service.h"

namespace trelk {

WebsocketServerManager::WebsocketServerManager(uint16_t port, ConnectionSettingsSource settings,
                                               std::shared_ptr<Clock> time)
    : port_(port),
      settings_(settings ? std::move(settings) : configurationSettings()),
      time_(std::move(time)),
      endpoint_(boost::make_shared<Endpoint>()),
      acceptQueue_(TrelkIoServiceSingleton::instance()) {}

WebsocketServerManager::~WebsocketServerManager() {
  if (loop_) abandonLoop(endpoint_.get(), *loop_);
}

boost::shared_ptr<WebsocketServerManager::Endpoint> WebsocketServerManager::endpoint() const {
  boost::mutex::scoped_lock lock(mutex_);
  return endpoint_;
}

bool WebsocketServerManager::start() {
  boost::mutex::scoped_lock turn(lifecycleMutex_);
  boost::shared_ptr<Endpoint> ep;
  {
    boost::mutex::scoped_lock lock(mutex_);
    if (!endpoint_ || loop_ || stopping_) return false;
    ep = endpoint_;
  }
  try {
    auto loop = startLoop(ep, settings_().websocketStdoutLogging);
    boost::mutex::scoped_lock lock(mutex_);
    loop_ = loop;
    loopId_ = loop->get_id();
  } catch (const std::exception& e) {
    TLOG_ERROR << "WebsocketServerManager::start: cannot start: " << e.what();
    return false;
  }
  struct Started {
    websocketpp::lib::error_code listen;
    websocketpp::lib::error_code accept;
  };
  // Written by the task only; read here only once the task has run.
  const auto started = std::make_shared<Started>();
  const boost::weak_ptr<WebsocketServerManager> weak = shared_from_this();
  const uint16_t port = port_;
  const bool ran = runOnLoop(onLoopThread(), ep, [weak, started, port](Endpoint& e) {
    using namespace boost::placeholders;
    if (const auto self = weak.lock()) e.set_open_handler(boost::bind(&WebsocketServerManager::onOpen, self, _1));
    e.set_reuse_addr(true);
    e.listen(boost::asio::ip::tcp::v6(), port, started->listen);
    if (!started->listen) e.start_accept(started->accept);
  });
  if (!ran) {
    TLOG_ERROR << "Cannot listen on specified port "
               << boost::asio::error::make_error_code(boost::asio::error::timed_out).message();
    return false;
  }
  if (started->listen) {
    TLOG_ERROR << "Cannot listen on specified port " << started->listen.message();
    return false;
  }
  if (started->accept) {
    TLOG_ERROR << "Cannot start accepting connections " << started->accept.message();
    return false;
  }
  return true;
}

bool WebsocketServerManager::onLoopThread() const {
  boost::mutex::scoped_lock lock(mutex_);
  return loop_ && loopId_ == boost::this_thread::get_id();
}

void WebsocketServerManager::onOpen(websocketpp::connection_hdl hdl) {
  TLOG_TRACE << "Opened websocket connection";
  const auto ep = endpoint();
  if (!ep) return;
  auto connection = WebsocketServerConnection::create(shared_from_this(), hdl, TrelkIoServiceSingleton::instance(),
                                                      ep->get_io_service(), time_);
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
  // Also asked for by a connection closing on another thread, while the loop may be calling them.
  dispatchOnLoop(onLoopThread(), ep, [hdl](Endpoint& e) {
    websocketpp::lib::error_code ec;
    Endpoint::connection_ptr con = e.get_con_from_hdl(hdl, ec);
    if (ec || !con) return;
    con->set_close_handler(nullptr);
    con->set_fail_handler(nullptr);
    con->set_message_handler(nullptr);
    con->set_ping_handler(nullptr);
  });
}

void WebsocketServerManager::send(const websocketpp::connection_hdl& hdl, const unsigned char* data, size_t length,
                                  boost::system::error_code& ec) {
  websocketpp::lib::error_code sent;
  if (const auto ep = endpoint()) {
    ep->send(hdl, data, length, websocketpp::frame::opcode::binary, sent);
  } else {
    sent = websocketpp::error::make_error_code(websocketpp::error::bad_connection);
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
  dispatchOnLoop(onLoopThread(), ep, [hdl, code, reason](Endpoint& e) {
    websocketpp::lib::error_code ignored;
    e.close(hdl, code, reason, ignored);
  });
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
  boost::mutex::scoped_lock turn(lifecycleMutex_);
  acceptQueue_.close();
  boost::shared_ptr<Endpoint> ep;
  boost::shared_ptr<boost::thread> loop;
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopping_ = true;
    ep = endpoint_;
    loop = loop_;
  }
  if (!ep || !loop) return;
  if (!shutDown_) {
    shutDown_ = true;
    // Past the bound the loop is stuck: it is ended below, and the acceptor closes with the endpoint.
    (void)runOnLoop(onLoopThread(), ep, [](Endpoint& e) {
      websocketpp::lib::error_code ignored;
      if (e.is_listening()) e.stop_listening(ignored);
    });
    stopAllConnections();
    // Queued behind the closes: without the work guard the loop ends once their handshakes are done.
    dispatchOnLoop(onLoopThread(), ep, [](Endpoint& e) { e.stop_perpetual(); });
  }
  endLoop(onLoopThread(), *ep, *loop);
}

void WebsocketServerManager::cleanup() {
  // Let go of after both locks: its destruction drops the handlers it still holds.
  boost::shared_ptr<Endpoint> released;
  boost::mutex::scoped_lock turn(lifecycleMutex_);
  boost::mutex::scoped_lock lock(mutex_);
  // A loop still running keeps the endpoint until the destructor ends it.
  if (loop_ && loop_->joinable()) return;
  released.swap(endpoint_);
}

}  // namespace trelk

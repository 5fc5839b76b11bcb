#include "comm/websocket/client/websocket_client_connection.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"

namespace trelk {

boost::shared_ptr<WebsocketClientConnection> WebsocketClientConnection::create(
    const boost::shared_ptr<WebsocketClientManager>& manager, const WebsocketClientManager::LibraryConnection& connection,
    boost::asio::io_service& io, boost::asio::io_service& loop) {
  return boost::make_shared<WebsocketClientConnection>(Key(), manager, connection, io, loop);
}

WebsocketClientConnection::WebsocketClientConnection(Key, const boost::shared_ptr<WebsocketClientManager>& manager,
                                                     const WebsocketClientManager::LibraryConnection& connection,
                                                     boost::asio::io_service& io, boost::asio::io_service& loop)
    : manager_(manager), connection_(connection), io_(io), queue_(io) {
  TLOG_TRACE << "WebsocketClientConnection::WebsocketClientConnection " << this;
  // The library connection is the wrapper's own: the gate reads it on the loop thread.
  const websocketpp::lib::weak_ptr<WebsocketClientManager::Endpoint::connection_type> weak = connection;
  gate_ = WebsocketSendGate::create(loop, io, [weak] {
    const auto c = weak.lock();
    return c ? c->get_buffered_amount() : size_t{0};
  });
}

WebsocketClientConnection::~WebsocketClientConnection() {
  TLOG_TRACE << "WebsocketClientConnection::~WebsocketClientConnection " << this;
}

void WebsocketClientConnection::postConnect(ConnectCallback callback, TrelkErrc code) {
  if (!callback) return;
  boost::asio::post(io_, [callback, code] { callback(trelkError(code)); });
}

void WebsocketClientConnection::asyncConnect(const ConnectCallback& callback) {
  boost::mutex::scoped_lock lock(mutex_);
  // One connect per connection: a second one, or one after the stop, is refused on its own so
  // that every call hears exactly once.
  if (stopped_ || connectAsked_) {
    postConnect(callback, TrelkErrc::kConnectionClosed);
    return;
  }
  TLOG_TRACE << "WebsocketClientConnection::asyncConnect";
  connectAsked_ = true;
  connectCallback_ = callback;
  manager_->startConnect(connection_);
}

void WebsocketClientConnection::failConnectLocked() {
  ConnectCallback callback;
  callback.swap(connectCallback_);
  postConnect(std::move(callback), TrelkErrc::kConnectionClosed);
}

void WebsocketClientConnection::onOpen(websocketpp::connection_hdl) {
  TLOG_TRACE << "WebsocketClientConnection::onOpen";
  boost::mutex::scoped_lock lock(mutex_);
  ConnectCallback callback;
  callback.swap(connectCallback_);
  postConnect(std::move(callback), TrelkErrc::kSuccess);
}

void WebsocketClientConnection::onClose(websocketpp::connection_hdl) {
  // The manager clears the handler that holds this connection while it runs.
  const auto self = shared_from_this();
  TLOG_TRACE << "WebsocketClientConnection::onClose " << this;
  {
    boost::mutex::scoped_lock lock(mutex_);
    failConnectLocked();
  }
  close();
}

void WebsocketClientConnection::onFail(websocketpp::connection_hdl) {
  const auto self = shared_from_this();
  TLOG_TRACE << "WebsocketClientConnection::onFail";
  {
    boost::mutex::scoped_lock lock(mutex_);
    failConnectLocked();
  }
  close();
}

void WebsocketClientConnection::close() {
  TLOG_TRACE << "WebsocketClientConnection::close " << this;
  manager_->closeConnection(shared_from_this());
}

void WebsocketClientConnection::stopFromManager() {
  {
    boost::mutex::scoped_lock lock(mutex_);
    stopped_ = true;
  }
  gate_->close(websocketBadConnection());
  TLOG_TRACE << "WebsocketClientConnection::stopFromManager";
  queue_.close();
  boost::mutex::scoped_lock lock(mutex_);
  failConnectLocked();
}

void WebsocketClientConnection::asyncSendPacket(const unsigned char* data, size_t length,
                                                boost::function<void(const boost::system::error_code&)> callback) {
  TLOG_TRACE << "WebsocketClientConnection::asyncSendPacket";
  counters_.sent(length);
  gate_->sendThrough(manager_, connection_->get_handle(), data, length, std::move(callback));
}

bool WebsocketClientConnection::onPing(websocketpp::connection_hdl, std::string) {
  return gate_->answerPing("WebsocketClientConnection");
}

void WebsocketClientConnection::asyncRecvPacket(unsigned char* buffer, size_t size, RecvCallback callback) {
  TLOG_TRACE << "WebsocketClientConnection::asyncRecvPacket " << this;
  auto self = shared_from_this();
  queue_.asyncPop([self, buffer, size, callback](const boost::system::error_code& ec, const std::string& message) {
    self->packetPopped(ec, message, buffer, size, callback);
  });
}

void WebsocketClientConnection::onMessage(websocketpp::connection_hdl, MessagePtr message) {
  const auto self = shared_from_this();
  TLOG_TRACE << "WebsocketClientConnection::onMessage " << this;
  const std::string& payload = message->get_payload();
  if (queue_.pushWithin(payload, payload.size(), kWebsocketMaxUnreadBytes)) return;
  TLOG_ERROR << "WebsocketClientConnection: more than " << kWebsocketMaxUnreadBytes
             << " bytes received and not read, closing " << connection_->get_uri()->str();
  manager_->closeConnection(self, websocketpp::close::status::message_too_big, "unread messages");
}

void WebsocketClientConnection::packetPopped(const boost::system::error_code& error, const std::string& message,
                                             unsigned char* buffer, size_t size, const RecvCallback& callback) {
  TLOG_TRACE << "WebsocketClientConnection::packetPopped " << this;
  (void)completeWebsocketReceive(error, message, buffer, size, callback, counters_);
}

}  // namespace trelk

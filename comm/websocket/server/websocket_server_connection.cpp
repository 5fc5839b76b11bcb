#include "comm/websocket/server/websocket_server_connection.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"

namespace trelk {

boost::shared_ptr<WebsocketServerConnection> WebsocketServerConnection::create(
    const boost::shared_ptr<WebsocketServerManager>& manager, const websocketpp::connection_hdl& hdl,
    boost::asio::io_service& io, boost::asio::io_service& loop, const std::shared_ptr<Clock>& time) {
  return boost::make_shared<WebsocketServerConnection>(Key(), manager, hdl, io, loop, time ? time : realClockOn(io));
}

WebsocketServerConnection::WebsocketServerConnection(Key, const boost::shared_ptr<WebsocketServerManager>& manager,
                                                     const websocketpp::connection_hdl& hdl, boost::asio::io_service& io,
                                                     boost::asio::io_service& loop, const std::shared_ptr<Clock>& time)
    : manager_(manager), hdl_(hdl), io_(io), queue_(io), timer_(time->makeTimer()) {
  const boost::weak_ptr<WebsocketServerManager> weak = manager;
  gate_ = WebsocketSendGate::create(loop, io, [weak, hdl] {
    const auto m = weak.lock();
    return m ? m->bufferedAmount(hdl) : size_t{0};
  });
}

void WebsocketServerConnection::asyncSendPacket(const unsigned char* data, size_t length,
                                                boost::function<void(const boost::system::error_code&)> callback) {
  TLOG_TRACE << "WebsocketServerConnection::asyncSendPacket";
  counters_.sent(length);
  activity_ = true;
  gate_->sendThrough(manager_, hdl_, data, length, std::move(callback));
}

bool WebsocketServerConnection::onPing(websocketpp::connection_hdl, std::string) {
  return gate_->answerPing("WebsocketServerConnection");
}

void WebsocketServerConnection::asyncRecvPacket(unsigned char* buffer, size_t size, RecvCallback callback) {
  TLOG_TRACE << "WebsocketServerConnection::asyncRecvPacket " << this;
  auto self = shared_from_this();
  queue_.asyncPop([self, buffer, size, callback](const boost::system::error_code& ec, const std::string& message) {
    self->packetPopped(ec, message, buffer, size, callback);
  });
}

void WebsocketServerConnection::packetPopped(const boost::system::error_code& error, const std::string& message,
                                             unsigned char* buffer, size_t size, const RecvCallback& callback) {
  TLOG_TRACE << "WebsocketServerConnection::packetPopped " << this;
  // Activity is set before the reader hears of the message, so a check cannot miss it.
  if (!error && message.size() <= size) activity_ = true;
  (void)completeWebsocketReceive(error, message, buffer, size, callback, counters_);
}

void WebsocketServerConnection::onMessage(websocketpp::connection_hdl, MessagePtr message) {
  const auto self = shared_from_this();
  TLOG_TRACE << "WebsocketServerConnection::onMessage " << this;
  const std::string& payload = message->get_payload();
  if (queue_.pushWithin(payload, payload.size(), kWebsocketMaxUnreadBytes)) return;
  TLOG_ERROR << "WebsocketServerConnection: more than " << kWebsocketMaxUnreadBytes
             << " bytes received and not read, closing the connection";
  manager_->closeConnection(self, websocketpp::close::status::message_too_big, "unread messages");
}

void WebsocketServerConnection::onClose(websocketpp::connection_hdl) {
  // The manager clears the handler that holds this connection while it runs.
  const auto self = shared_from_this();
  TLOG_TRACE << "WebsocketServerConnection::onClose " << this;
  close();
}

void WebsocketServerConnection::onFail(websocketpp::connection_hdl) {
  const auto self = shared_from_this();
  close();
}

void WebsocketServerConnection::close() { manager_->closeConnection(shared_from_this()); }

void WebsocketServerConnection::stopFromManager() {
  manager_->clearConnectionCallbacks(hdl_);
  gate_->close(websocketBadConnection());
  {
    boost::mutex::scoped_lock lock(timerMutex_);
    period_ = -1;
    timer_->cancel();
  }
  queue_.close();
}

void WebsocketServerConnection::startInactivityMonitor(int period) {
  {
    boost::mutex::scoped_lock lock(timerMutex_);
    period_ = period;
  }
  startInactivityTimer();
}

void WebsocketServerConnection::startInactivityTimer() {
  boost::mutex::scoped_lock lock(timerMutex_);
  if (period_ < 0) {
    timer_->cancel();
    return;
  }
  timer_->expireAfter(std::chrono::milliseconds(period_));
  // Held weakly: the manager's map keeps an open connection.
  const boost::weak_ptr<WebsocketServerConnection> weak = shared_from_this();
  timer_->wait([weak] {
    if (const auto self = weak.lock()) self->inactivityTimeout();
  });
}

void WebsocketServerConnection::inactivityTimeout() {
  if (!activity_.exchange(false)) {
    close();
    return;
  }
  startInactivityTimer();
}

}  // namespace trelk

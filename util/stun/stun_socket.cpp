#include "util/stun/stun_socket.h"

#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/stun/stun_utils.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;

namespace {
boost::system::error_code cancelledError() {
  return boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
}
}  // namespace

std::shared_ptr<StunSocket> StunSocket::create() {
  auto s = std::make_shared<StunSocket>(Key{}, TrelkIoServiceSingleton::instance());
  s->init();
  return s;
}

StunSocket::StunSocket(Key, boost::asio::io_service& io)
    : socket_(std::make_unique<trelk::udp::socket>(io)), ioService_(io) {}

StunSocket::~StunSocket() = default;  // the UDP socket's destructor closes it

void StunSocket::init() {
  boost::system::error_code ec;
  socket_->open_ipv4(ec);
  if (!ec) socket_->bind_port(0, ec);
  recvPacket();
}

void StunSocket::asyncSendRequest(StunMessage message, udp::endpoint destination, ResponseHandler handler) {
  if (!handler) {
    TLOG_ERROR << "STUN request refused: empty response handler";
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) {
    boost::asio::post(ioService_, [handler = std::move(handler)] { handler(cancelledError(), boost::none); });
    return;
  }
  const TransactionId id = message.transactionId;
  TLOG_TRACE << "registering handler to transaction id " << id;
  requests_[id] = std::move(handler);
  // Sending under the lock keeps cancel() from aborting the socket between registering and
  // starting the send; the completion runs later, on a worker.
  StunUtils::asyncSendStunRequest(*socket_, destination, message,
                                  [self = shared_from_this(), id](const boost::system::error_code& ec) {
                                    self->messageSent(ec, id);
                                  });
}

void StunSocket::messageSent(const boost::system::error_code& ec, const TransactionId& id) {
  if (!ec) return;  // the answer comes through the receive loop
  TLOG_ERROR << ec.message();
  ResponseHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;  // answered or cancelled meanwhile
    handler = std::move(it->second);
    requests_.erase(it);
  }
  handler(ec, boost::none);
}

void StunSocket::recvPacket() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  StunUtils::recvStunPacket(*socket_, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                  boost::optional<StunAnswer> result) {
    self->packetReceived(ec, std::move(result));
  });
}

void StunSocket::packetReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> result) {
  if (ec) {
    cancel();
    return;
  }
  if (!result) {
    recvPacket();
    return;
  }
  const TransactionId id = result->second.transactionId;
  TLOG_TRACE << "Received a message: " << id << " from ep: " << result->first;
  ResponseHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(id);
    if (it != requests_.end()) {
      handler = std::move(it->second);
      requests_.erase(it);
    }
  }
  if (handler) {
    TLOG_TRACE << "calling handler to transactionId " << id;
    handler(trelkError(TrelkErrc::kSuccess), std::move(result));
  }
  recvPacket();
}

void StunSocket::cancel() {
  std::map<TransactionId, ResponseHandler> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    boost::system::error_code ignored;
    if (socket_) socket_->cancel(ignored);
    pending.swap(requests_);
  }
  for (auto& entry : pending) {
    boost::asio::post(ioService_, [handler = std::move(entry.second)] { handler(cancelledError(), boost::none); });
  }
}

void StunSocket::cancelRequest(const TransactionId& id) {
  ResponseHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return;
    handler = std::move(it->second);
    requests_.erase(it);
  }
  boost::asio::post(ioService_, [handler = std::move(handler)] { handler(cancelledError(), boost::none); });
}

std::unique_ptr<trelk::udp::socket> StunSocket::takeSocket() {
  cancel();
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(socket_);
}

udp::endpoint StunSocket::localEndpoint(boost::system::error_code& ec) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!socket_) {
    ec = boost::asio::error::bad_descriptor;
    return udp::endpoint();
  }
  return socket_->local_endpoint(ec);
}

}  // namespace stun
}  // namespace trelk

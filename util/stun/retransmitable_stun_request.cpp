#include "util/stun/retransmitable_stun_request.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;
namespace errc = boost::system::errc;

std::shared_ptr<RetransmitableStunRequest> RetransmitableStunRequest::create(
    std::shared_ptr<StunSocket> socket, udp::endpoint destination, StunMessage message, ResponseHandler handler,
    std::shared_ptr<RetransmissionPolicy> policy, std::shared_ptr<Clock> clock) {
  boost::asio::io_service& io = TrelkIoServiceSingleton::instance();
  auto request = std::make_shared<RetransmitableStunRequest>(Key{}, io, policy, clock ? *clock : *realClock());
  if (!handler || !socket || !policy) {
    TLOG_ERROR << "STUN request refused: " << (!handler ? "empty response handler" : !socket ? "no socket" : "no policy");
    std::lock_guard<std::mutex> lock(request->mutex_);
    request->done_ = true;
    if (handler) request->handler_ = std::move(handler);
    request->postHandlerLocked(errc::make_error_code(errc::invalid_argument), boost::none);
    return request;
  }
  request->init(std::move(socket), destination, std::move(message), std::move(handler));
  return request;
}

RetransmitableStunRequest::RetransmitableStunRequest(Key, boost::asio::io_service& io,
                                                     std::shared_ptr<RetransmissionPolicy> policy, Clock& clock)
    : timer_(clock.makeTimer()), ioService_(io), policy_(std::move(policy)) {}

void RetransmitableStunRequest::init(std::shared_ptr<StunSocket> socket, udp::endpoint destination,
                                     StunMessage message, ResponseHandler handler) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = std::move(socket);
    destination_ = destination;
    message_ = std::move(message);
    handler_ = std::move(handler);
  }
  transmitRequest();
  armTimer();
}

void RetransmitableStunRequest::transmitRequest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return;
  socket_->asyncSendRequest(message_, destination_,
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        boost::optional<StunAnswer> result) {
                              self->responseReceived(ec, std::move(result));
                            });
  policy_->transmitPacket();
}

void RetransmitableStunRequest::armTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return;
  timer_->expireAfter(std::chrono::milliseconds(policy_->getRetransmissionTimeout()));
  timer_->wait([self = shared_from_this()]() { self->timerExpired(); });
}

void RetransmitableStunRequest::timerExpired() {
  // Asked without the mutex: only one timer completion runs at a time, and transmitRequest and
  // armTimer recheck done_, so a request answered meanwhile sends nothing more.
  if (policy_->shouldRetransmit()) {
    transmitRequest();
    armTimer();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  timer_->cancel();
  postHandlerLocked(errc::make_error_code(errc::timed_out), boost::none);
}

void RetransmitableStunRequest::responseReceived(const boost::system::error_code& ec,
                                                 boost::optional<StunAnswer> result) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  timer_->cancel();
  postHandlerLocked(ec, std::move(result));
}

void RetransmitableStunRequest::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_ = true;
  timer_->cancel();
  if (socket_) socket_->cancelRequest(message_.transactionId);
  postHandlerLocked(errc::make_error_code(errc::operation_canceled), boost::none);
}

void RetransmitableStunRequest::postHandlerLocked(const boost::system::error_code& ec,
                                                  boost::optional<StunAnswer> result) {
  if (!handler_) return;
  boost::asio::post(ioService_, [handler = std::move(handler_), ec, result = std::move(result)]() mutable {
    handler(ec, std::move(result));
  });
  handler_ = nullptr;
}

}  // namespace stun
}  // namespace trelk

#pragma once
// One STUN request with its retransmissions: the same message (same bytes, same id) is sent
// again each time the timer expires while the policy allows, and the handler is posted exactly
// once: the answer (error 0 with sender and message), the send's error, ECANCELED (request or
// socket cancelled, or the socket's receive failed) or ETIMEDOUT (retransmissions used up).
//
// After a time-out the socket keeps its entry for the id: a late answer still arrives here and
// ends the request quietly, as does a later cancel of the request or the socket.
//
// Holding the returned pointer is optional: the timer and the socket's table hold the request.
// Lock order: the request's mutex before the socket's, never the reverse. The handler never runs
// under either: it is always posted to the io service.
#include <memory>
#include <mutex>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "util/clock.h"
#include "util/stun/retransmission_policy.h"
#include "util/stun/stun_message.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/stun_socket.h"

namespace trelk {
namespace stun {

class RetransmitableStunRequest : public std::enable_shared_from_this<RetransmitableStunRequest> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Makes the request on the shared io service, its retransmission timer on `clock`, and sends
  // it for the first time. Refused with an error log and nothing sent: an empty handler (the
  // request reports nothing), a null socket or policy (the handler is posted with EINVAL).
  static std::shared_ptr<RetransmitableStunRequest> create(std::shared_ptr<StunSocket> socket,
                                                           boost::asio::ip::udp::endpoint destination,
                                                           StunMessage message, ResponseHandler handler,
                                                           std::shared_ptr<RetransmissionPolicy> policy,
                                                           std::shared_ptr<Clock> clock = realClock());
  // Only through create().
  RetransmitableStunRequest(Key, boost::asio::io_service& io, std::shared_ptr<RetransmissionPolicy> policy,
                            Clock& clock);
  RetransmitableStunRequest(const RetransmitableStunRequest&) = delete;
  RetransmitableStunRequest& operator=(const RetransmitableStunRequest&) = delete;

  // Ends the request; posts ECANCELED unless the handler was already posted.
  void cancel();

 private:
  void init(std::shared_ptr<StunSocket> socket, boost::asio::ip::udp::endpoint destination, StunMessage message,
            ResponseHandler handler);
  void transmitRequest();
  void armTimer();
  void responseReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> result);
  void timerExpired();
  // Under mutex_: posts handler_ with (ec, result) and empties it, when it is still set.
  void postHandlerLocked(const boost::system::error_code& ec, boost::optional<StunAnswer> result);

  const std::unique_ptr<Timer> timer_;
  StunMessage message_;
  ResponseHandler handler_;
  std::mutex mutex_;  // guards every field
  bool done_ = false;
  boost::asio::io_service& ioService_;
  boost::asio::ip::udp::endpoint destination_;
  std::shared_ptr<StunSocket> socket_;
  std::shared_ptr<RetransmissionPolicy> policy_;
};

}  // namespace stun
}  // namespace trelk

#pragma once
// One IPv4 UDP socket on an ephemeral port that carries any number of concurrent STUN requests
// and hands each answer to the handler registered under its transaction id.
//
// Answers are matched by id alone: neither sender, type nor cookie is compared, because answers
// to a change request come from another address or port and a hairpinned request returns as
// itself. Exactly one receive is outstanding while the socket runs; it holds the socket alive,
// so a StunSocket lives until cancel() (or takeSocket()) ends that loop and the last holder lets
// go. Its destructor closes a UDP socket that was not taken.
//
// Handlers never run under the socket's mutex: answers and send errors are called on the
// receiving or sending worker after the lock is released, cancellations are posted.
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "framework/net/udp_socket.h"
#include "util/stun/stun_message.h"
#include "util/stun/stun_response_handler.h"
#include "util/stun/transaction_id.h"

namespace trelk {
namespace stun {

class StunSocket : public std::enable_shared_from_this<StunSocket> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A socket on the shared io service, opened IPv4, bound to an ephemeral port and receiving.
  // An open or bind failure is not reported here: the first receive fails and ends the socket,
  // so every request then reports ECANCELED.
  static std::shared_ptr<StunSocket> create();
  // Only through create().
  StunSocket(Key, boost::asio::io_service& io);
  ~StunSocket();
  StunSocket(const StunSocket&) = delete;
  StunSocket& operator=(const StunSocket&) = delete;

  // Registers `handler` under the message's id (replacing an entry of that id: a retransmission)
  // and sends the message. After cancel(): `handler` is posted with ECANCELED and nothing is
  // sent. An empty handler is refused with an error log; nothing is sent or kept.
  void asyncSendRequest(StunMessage message, boost::asio::ip::udp::endpoint destination, ResponseHandler handler);
  // Takes the handler of `id` out, if any, and posts it with ECANCELED.
  void cancelRequest(const TransactionId& id);
  // Ends the socket for good: the outstanding receive and sends are aborted and every pending
  // handler is posted with ECANCELED. The UDP socket stays open with its port and NAT binding.
  void cancel();
  // cancel(), then hands out the UDP socket, open and free to receive again; null when taken
  // before. Later requests report ECANCELED.
  std::unique_ptr<trelk::udp::socket> takeSocket();
  // The UDP socket's local address and port; bad descriptor once it was taken.
  boost::asio::ip::udp::endpoint localEndpoint(boost::system::error_code& ec) const;

 private:
  void init();
  void recvPacket();
  void packetReceived(const boost::system::error_code& ec, boost::optional<StunAnswer> result);
  void messageSent(const boost::system::error_code& ec, const TransactionId& id);

  std::unique_ptr<trelk::udp::socket> socket_;
  mutable std::mutex mutex_;  // guards socket_, requests_ and cancelled_
  std::map<TransactionId, ResponseHandler> requests_;
  bool cancelled_ = false;
  boost::asio::io_service& ioService_;
};

}  // namespace stun
}  // namespace trelk

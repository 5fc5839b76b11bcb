#pragma once
// trelk::udp::socket: the UDP socket that channels, transceivers, STUN and the rendezvous share.
// It wraps one asio datagram socket with a reader/writer lock: asynchronous sends and receives
// start under the shared lock, so any number of threads may start them at once, while close
// takes the exclusive lock and so never frees the descriptor under a starting operation.
//
// Hold it by shared pointer (a unique owner, such as a STUN socket, turns it into a shared one
// when it hands it over). Handlers run on the io service the socket was made on, never inside
// the call that starts their operation. The buffers of an operation must stay valid until its
// handler has run, also when the socket is cancelled or closed.
//
// Once stopSendRecv or close has run, every new send and receive completes at once (posted)
// with TrelkError 2 "stopped" and 0 bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace udp {

class socket {
 public:
  // An unopened socket on `io`, which the caller keeps alive for the socket's lifetime.
  explicit socket(boost::asio::io_service& io);
  // An unopened socket on the pool, which the socket keeps alive. A pool cannot be freed on its
  // own worker, so a handler of such a socket must not hold its last share.
  explicit socket(std::shared_ptr<TrelkIoService> pool);
  // Closes the descriptor; pending operations complete with operation aborted.
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;

  // Opens an IPv6 socket that also speaks IPv4 (V6ONLY off); where the system has no IPv6 or
  // refuses dual-stack, an IPv4 socket. The error of the IPv4 attempt when both fail.
  void open(boost::system::error_code& ec);
  // Opens an IPv4 socket; logs "Cannot open ipv4 socket." on failure.
  void open_ipv4(boost::system::error_code& ec);
  // Binds the opened socket to `port` on the any-address of its family (0: an ephemeral port).
  // Error 9 (bad descriptor) when not open.
  void bind_port(uint16_t port, boost::system::error_code& ec);
  boost::asio::ip::udp::endpoint local_endpoint(boost::system::error_code& ec) const;
  // Asks for receive and send buffers of `bytes` each; the system may grant less (Linux caps at
  // net.core.rmem_max / wmem_max). Error 9 when not open.
  void set_buffer_bytes(int bytes, boost::system::error_code& ec);
  // The receive buffer the system holds for the socket (Linux counts its bookkeeping: twice what
  // was granted). Error 9 when not open.
  int receive_buffer_bytes(boost::system::error_code& ec) const;
  // Pending sends and receives complete with operation aborted. Error 9 when not open.
  void cancel(boost::system::error_code& ec);
  // Error 9 when not open.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  // Stops sending and receiving, then closes the descriptor; pending operations complete with
  // an error. Closing a socket that is not open does nothing.
  void close(boost::system::error_code& ec);
  // Every later send and receive completes with TrelkError 2 "stopped"; the descriptor stays
  // open (with its port and NAT binding) until close or destruction.
  void stopSendRecv();

  bool is_open() const;
  bool isStopped() const { return stopped_.load(std::memory_order_acquire); }
  // True when opened dual-stack.
  bool isV6() const { return v6_.load(std::memory_order_acquire); }
  // The io service the socket's handlers run on now.
  boost::asio::io_service& get_io_service() { return *io_.load(std::memory_order_acquire); }

  // Moves the descriptor (its port, options and NAT binding) onto `io`, which the caller keeps
  // alive for the socket's lifetime: later operations complete there. Operations pending at the
  // call complete on the old io service with operation aborted, so a new owner moves the socket
  // before it starts its own. Does nothing when already on `io`; on an error the socket is closed.
  void moveTo(boost::asio::io_service& io, boost::system::error_code& ec);

  // Sends one datagram to `destination`; on a dual-stack socket an IPv4 destination goes to its
  // IPv4-mapped IPv6 address. handler(const error_code&, size_t bytes).
  template <typename ConstBuffers, typename Handler>
  void async_send_to(const ConstBuffers& buffers, const boost::asio::ip::udp::endpoint& destination,
                     Handler&& handler) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (isStopped()) {
      postStopped(std::forward<Handler>(handler));
      return;
    }
    socket_.async_send_to(buffers, sendDestination(destination), std::forward<Handler>(handler));
  }

  // Sends one datagram at once, without blocking and without a completion: the bytes sent, or 0
  // with the error (would_block or try_again when the socket's buffer is full; "stopped" once
  // stopSendRecv or close has run). An IPv4 destination is mapped as for async_send_to.
  template <typename ConstBuffers>
  size_t send_to_now(const ConstBuffers& buffers, const boost::asio::ip::udp::endpoint& destination,
                     boost::system::error_code& ec) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (isStopped()) {
      ec = stoppedError();
      return 0;
    }
    return socket_.send_to(buffers, sendDestination(destination), 0, ec);
  }

  // Sends up to `count` datagrams to `destination` in one system call where the system has one
  // for several (sendmmsg), without blocking: how many went, from the first. Fewer than count
  // with ec set to the error of the first that did not go (would_block or try_again when the
  // socket's buffer is full; "stopped" as above). The destination is mapped as for async_send_to.
  size_t send_many_now(const boost::asio::const_buffer* datagrams, size_t count,
                       const boost::asio::ip::udp::endpoint& destination, boost::system::error_code& ec);

  // Takes one waiting datagram at once, without blocking: its bytes, or 0 with the error
  // (would_block or try_again when none waits; "stopped" as above). `sender` as for
  // async_receive_from.
  template <typename MutableBuffers>
  size_t receive_from_now(const MutableBuffers& buffers, boost::asio::ip::udp::endpoint& sender,
                          boost::system::error_code& ec) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (isStopped()) {
      ec = stoppedError();
      return 0;
    }
    return socket_.receive_from(buffers, sender, 0, ec);
  }

  // Receives one datagram and stores its sender as the system reports it (an IPv4 peer of a
  // dual-stack socket shows as IPv4-mapped). handler(const error_code&, size_t bytes).
  // `sender` must stay valid until the handler has run.
  template <typename MutableBuffers, typename Handler>
  void async_receive_from(const MutableBuffers& buffers, boost::asio::ip::udp::endpoint& sender,
                          Handler&& handler) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (isStopped()) {
      postStopped(std::forward<Handler>(handler));
      return;
    }
    socket_.async_receive_from(buffers, sender, std::forward<Handler>(handler));
  }

  // As above with the receive's flags: message_peek completes once a datagram is there and
  // leaves it for the next receive.
  template <typename MutableBuffers, typename Handler>
  void async_receive_from(const MutableBuffers& buffers, boost::asio::ip::udp::endpoint& sender,
                          boost::asio::socket_base::message_flags flags, Handler&& handler) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (isStopped()) {
      postStopped(std::forward<Handler>(handler));
      return;
    }
    socket_.async_receive_from(buffers, sender, flags, std::forward<Handler>(handler));
  }

  // TrelkError 2 "stopped".
  static boost::system::error_code stoppedError();

 private:
  // On the handler's own executor (a strand it is bound to), else on the socket's io service.
  template <typename Handler>
  void postStopped(Handler&& handler) {
    auto executor = boost::asio::get_associated_executor(handler, io_.load(std::memory_order_acquire)->get_executor());
    boost::asio::post(executor, [h = std::forward<Handler>(handler)]() mutable { h(stoppedError(), size_t{0}); });
  }
  boost::asio::ip::udp::endpoint sendDestination(const boost::asio::ip::udp::endpoint& destination) const;
  // Under the exclusive lock.
  bool openAs(const boost::asio::ip::udp& protocol, boost::system::error_code& ec);

  std::shared_ptr<TrelkIoService> pool_;  // declared first: outlives the asio socket
  std::atomic<boost::asio::io_service*> io_;  // changed by moveTo under the exclusive lock
  mutable std::shared_mutex mutex_;
  boost::asio::ip::udp::socket socket_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> v6_{false};
};

}  // namespace udp
}  // namespace trelk

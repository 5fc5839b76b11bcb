/*
 * Wraps an asio UDP socket so that several threads can use it while another reconfigures, moves or
 * closes it. Calls that change the socket take the mutex exclusively; sends and queries share it
 * and can run side by side. The family chosen at opening is remembered, because binding, moving
 * and addressing IPv4 peers depend on it. Both stopSendRecv and close raise the stopped flag, and
 * opening again does not lower it.
 */
#include "framework/net/udp_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/log.h"

namespace trelk {
namespace udp {

socket::socket(boost::asio::io_service& io) : io_(&io), socket_(io) {}

// The parameter is empty after the move, so the other two initialisers read the member; pool_ must
// therefore be declared before io_ and socket_.
socket::socket(std::shared_ptr<TrelkIoService> pool) : pool_(std::move(pool)), io_(pool_.get()), socket_(*pool_) {}

socket::~socket() {
  boost::system::error_code ignored;
  close(ignored);
}

boost::system::error_code socket::stoppedError() {
  return trelkError(TrelkErrc::kStopped);
}

// The caller holds the mutex exclusively. If an option fails after the open, the socket is closed
// again, so that open can retry with IPv4 on an unopened socket. The family is recorded only on
// success.
bool socket::openAs(const boost::asio::ip::udp& protocol, boost::system::error_code& ec) {
  socket_.open(protocol, ec);
  if (ec) return false;
  if (protocol == boost::asio::ip::udp::v6()) socket_.set_option(boost::asio::ip::v6_only(false), ec);
  // Non-blocking from the start: asio would otherwise switch the descriptor over, and write its
  // state, in the first operation, which may run beside others under the shared lock.
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    return false;
  }
  v6_.store(protocol == boost::asio::ip::udp::v6(), std::memory_order_release);
  return true;
}

void socket::open(boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (openAs(boost::asio::ip::udp::v6(), ec)) return;
  TLOG_DEBUG << "No dual-stack socket (" << ec.message() << "), opening IPv4";
  ec.clear();
  openAs(boost::asio::ip::udp::v4(), ec);
}

void socket::open_ipv4(boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!openAs(boost::asio::ip::udp::v4(), ec)) TLOG_ERROR << "Cannot open ipv4 socket.";
}

void socket::bind_port(uint16_t port, boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return;
  }
  // The family must match the one the socket was opened with, or the bind fails. Port 0 lets the
  // system pick a free port.
  const boost::asio::ip::udp family = isV6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
  socket_.bind(boost::asio::ip::udp::endpoint(family, port), ec);
}

void socket::set_buffer_bytes(int bytes, boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return;
  }
  // Linux caps the request at a system limit without an error and doubles the value it stores, so
  // receive_buffer_bytes can return a number other than the one set here.
  socket_.set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
  if (!ec) socket_.set_option(boost::asio::socket_base::send_buffer_size(bytes), ec);
}

int socket::receive_buffer_bytes(boost::system::error_code& ec) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  boost::asio::socket_base::receive_buffer_size size;
  socket_.get_option(size, ec);
  return ec ? 0 : size.value();
}

boost::asio::ip::udp::endpoint socket::local_endpoint(boost::system::error_code& ec) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return socket_.local_endpoint(ec);
}

void socket::cancel(boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return;
  }
  // Pending operations complete with operation_aborted. The socket stays open and the stopped flag
  // is untouched, so cancelling alone does not prevent new operations.
  socket_.cancel(ec);
}

void socket::shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return;
  }
  socket_.shutdown(what, ec);
}

void socket::close(boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  stopped_.store(true, std::memory_order_release);
  ec.clear();
  // Closing a closed socket is a success with no effect, which lets the destructor follow an
  // explicit close.
  if (socket_.is_open()) socket_.close(ec);
}

// Rebinds the socket to another io service while keeping its descriptor and port. On failure the
// wrapper still changes to the new io service, but with a closed socket and the reason in `ec`.
void socket::moveTo(boost::asio::io_service& io, boost::system::error_code& ec) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  ec.clear();
  if (io_.load(std::memory_order_relaxed) == &io) return;
  boost::asio::ip::udp::socket moved(io);
  if (socket_.is_open()) {
    const boost::asio::ip::udp family = isV6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4();
    // The descriptor leaves the old io service's reactor (its pending operations aborted) and
    // joins the new one's: no second descriptor, so the port stays the same.
    const boost::asio::ip::udp::socket::native_handle_type handle = socket_.release(ec);
    if (!ec) {
      moved.assign(family, handle, ec);
      // After release nobody owns the descriptor, so a failed assign would leak it.
      if (ec) ::close(handle);
    }
    // asio keeps its non-blocking state in the socket object, not with the descriptor, so the new
    // object has to be told again.
    if (!ec) moved.non_blocking(true, ec);
    if (ec) {
      boost::system::error_code ignored;
      if (socket_.is_open()) socket_.close(ignored);
      if (moved.is_open()) moved.close(ignored);
    }
  }
  // The move joins the new io service's reactor with the descriptor's registration.
  socket_ = std::move(moved);
  io_.store(&io, std::memory_order_release);
}

// Sends without waiting and returns how many datagrams the kernel took. An error can come with a
// count above zero: the first `sent` datagrams are out, and the caller may resume from there.
size_t socket::send_many_now(const boost::asio::const_buffer* datagrams, size_t count,
                             const boost::asio::ip::udp::endpoint& destination, boost::system::error_code& ec) {
  ec.clear();
  if (count == 0) return 0;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (isStopped()) {
    ec = stoppedError();
    return 0;
  }
  if (!socket_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  const boost::asio::ip::udp::endpoint to = sendDestination(destination);
  constexpr size_t kMost = 64;
  size_t sent = 0;
  while (sent < count) {
    // With 150 datagrams the batches are 64, 64 and 22. If the kernel takes only 40 of the first
    // 64, the next batch starts at index 40.
    const size_t n = std::min(kMost, count - sent);
    mmsghdr messages[kMost];
    iovec parts[kMost];
    std::memset(messages, 0, sizeof(mmsghdr) * n);
    for (size_t i = 0; i < n; ++i) {
      parts[i].iov_base = const_cast<void*>(datagrams[sent + i].data());
      parts[i].iov_len = datagrams[sent + i].size();
      messages[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int done;
    do {
      done = ::sendmmsg(socket_.native_handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return sent;
    }
    sent += static_cast<size_t>(done);
    // A short count: the next one failed; the next call reports why.
    if (static_cast<size_t>(done) < n) continue;
  }
  return sent;
}

void socket::stopSendRecv() {
  // Taken exclusively so that no operation is half-way through its start when this returns.
  std::unique_lock<std::shared_mutex> lock(mutex_);
  stopped_.store(true, std::memory_order_release);
}

bool socket::is_open() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return socket_.is_open();
}

boost::asio::ip::udp::endpoint socket::sendDestination(const boost::asio::ip::udp::endpoint& destination) const {
  // An IPv6 socket accepts only IPv6 addresses, so an IPv4 destination is given in its mapped
  // form, with the same port. All other destinations pass unchanged.
  if (!isV6() || !destination.address().is_v4()) return destination;
  const boost::asio::ip::address_v6 mapped =
      boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, destination.address().to_v4());
  return boost::asio::ip::udp::endpoint(mapped, destination.port());
}

}  // namespace udp
}  // namespace trelk

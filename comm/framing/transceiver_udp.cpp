#include "comm/framing/transceiver_udp.h"

#include <algorithm>
#include <cstdint>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/rendezvous.h"
#include "comm/packet/log_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/rendezvous_stats.h"
#include "framework/ip_converter.h"
#include "util/trelk_error.h"
#include "util/trelk_event_loops.h"
#include "util/trelk_io_service.h"

namespace trelk {

TransceiverUDP::TransceiverUDP(Key, const std::string& name, bool tagSupported, Endpoint peer,
                               ConnectionSettingsSource settings)
    : Transceiver(name, tagSupported),
      local_(1),
      rendezvousFlag_(false),
      settings_(std::move(settings)),
      tracker_("trelk::TransceiverUDP"),
      socket_(std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance())),
      peer_(peer) {
  socket_->open_ipv4(openError_);
  if (!openError_) socket_->bind_port(0, openError_);
  if (openError_) TLOG_ERROR << "Failed to open udp socket.";
  if (!openError_) sizeBuffers(*socket_);
  localPort_ = boundPort(*socket_);
}

TransceiverUDP::TransceiverUDP(Key, const std::string& name, std::shared_ptr<udp::socket> socket,
                               uint32_t rendezvousId, bool tagSupported, const IPXdata& own,
                               const IPXdata& peer, ConnectionSettingsSource settings,
                               std::shared_ptr<Clock> clock)
    : Transceiver(name, tagSupported),
      local_(0),
      rendezvousId_(rendezvousId),
      rendezvousFlag_(true),
      ownIpx_(own),
      peerIpx_(peer),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : realClock()),
      tracker_("trelk::TransceiverUDP"),
      // Without a socket there is nothing to punch from: an unopened one fails the rendezvous.
      socket_(socket ? std::move(socket)
                     : std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance())),
      localPort_(boundPort(*socket_)) {
  if (socket_->is_open()) sizeBuffers(*socket_);
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagSupported,
                                                       Endpoint peer,
                                                       ConnectionSettingsSource settings) {
  return owned(
      std::make_shared<TransceiverUDP>(Key(), name, tagSupported, peer, std::move(settings)));
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::createOnSocket(
    const std::string& name, std::shared_ptr<udp::socket> socket, const uint32_t& rendezvousId,
    bool tagSupported, const IPXdata& own, const IPXdata& peer, ConnectionSettingsSource settings,
    std::shared_ptr<Clock> clock) {
  return owned(std::make_shared<TransceiverUDP>(Key(), name, std::move(socket), rendezvousId,
                                                tagSupported, own, peer, std::move(settings),
                                                std::move(clock)));
}

TransceiverUDP::~TransceiverUDP() = default;

bool TransceiverUDP::transitionAllowed(int from, int to) {
  if (from == CLOSED) return false;
  return to == CLOSED || (from == MADE && to == CONNECTED);
}

TransceiverUDP::connect_t TransceiverUDP::connType() const {
  return static_cast<connect_t>(FramingCodes::CONNECT_UDP_P2P + local_);
}

std::shared_ptr<udp::socket> TransceiverUDP::socket() const {
  std::lock_guard<std::mutex> lock(endpointMutex_);
  return socket_;
}

bool TransceiverUDP::isOpenConn() const {
  const std::shared_ptr<udp::socket> s = socket();
  return s && s->is_open();
}
bool TransceiverUDP::isClosedConn() const { return !isOpenConn(); }

int TransceiverUDP::keepAliveInterval() const {
  return static_cast<int>(settings_().keepAliveIntervalMs);
}
int TransceiverUDP::keepAliveTimeOut() const {
  return static_cast<int>(settings_().keepAliveTimeOutMs);
}

std::shared_ptr<RendezvousStats> TransceiverUDP::rendezvousStats() {
  std::lock_guard<std::mutex> lock(endpointMutex_);
  return rendezvousStats_;
}

TransceiverUDP::Endpoint TransceiverUDP::toIpv4(const Endpoint& e) {
  const boost::optional<boost::asio::ip::address_v4> v4 = IpConverter::convertToIpV4(e.address());
  return v4 ? Endpoint(*v4, e.port()) : e;
}

uint16_t TransceiverUDP::boundPort(const udp::socket& socket) {
  boost::system::error_code ec;
  const Endpoint e = socket.local_endpoint(ec);
  return ec ? 0 : e.port();
}

void TransceiverUDP::sizeBuffers(udp::socket& socket) const {
  const int64_t bytes = settings_().udpSocketBufferBytes;
  if (bytes <= 0) return;
  boost::system::error_code ec;
  socket.set_buffer_bytes(static_cast<int>(std::min<int64_t>(bytes, INT32_MAX)), ec);
  if (ec) TLOG_WARN << name() << " socket buffers of " << bytes << " bytes refused: " << ec.message();
}

TransceiverUDP::Endpoint TransceiverUDP::localEndpoint() const {
  boost::system::error_code ec;
  const Endpoint e = socket()->local_endpoint(ec);
  return ec ? Endpoint() : e;
}

TransceiverUDP::Endpoint TransceiverUDP::peerEndpoint() const {
  std::lock_guard<std::mutex> lock(endpointMutex_);
  return peer_;
}

void TransceiverUDP::setExecutor(const SerialExecutor& executor) {
  std::shared_ptr<udp::socket> s;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    loop_ = TrelkEventLoops::share(executor.get_inner_executor().context());
    executor_ = executor;
    s = socket_;
  }
  moveOnto(s, executor);
}

void TransceiverUDP::moveOnto(const std::shared_ptr<udp::socket>& socket, const SerialExecutor& executor) const {
  if (!socket) return;
  boost::system::error_code ec;
  socket->moveTo(executor.get_inner_executor().context(), ec);
  if (ec) TLOG_ERROR << name() << " socket not moved onto the connection's loop: " << ec.message();
}

void TransceiverUDP::complete(std::function<void()> run) {
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    executor = executor_;
  }
  if (!executor) {
    boost::asio::post(TrelkIoServiceSingleton::instance(), std::move(run));
  } else if (executor->running_in_this_thread()) {
    run();
  } else {
    boost::asio::post(*executor, std::move(run));
  }
}

void TransceiverUDP::asyncConnect(ConnectHandler handler) {
  if (rendezvousFlag_) {
    std::shared_ptr<Rendezvous> rendezvous =
        std::make_shared<Rendezvous>(name(), rendezvousId_, settings_, clock_);
    bool closed;
    {
      // trClose cancels what it finds here; one made after it is cancelled before it starts,
      // and then fails at once.
      std::lock_guard<std::mutex> lock(closeMutex_);
      rendezvous_ = rendezvous;
      closed = closed_;
    }
    if (closed) rendezvous->cancel();
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    rendezvous->asyncConnect(socket(), ownIpx_, peerIpx_,
                             [self, rendezvous, handler](const boost::system::error_code& error) {
                               self->complete([self, rendezvous, handler, error] {
                                 self->connected(error, rendezvous, handler);
                               });
                             });
    return;
  }
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    peer_ = toIpv4(peer_);
  }
  boost::system::error_code result = trelkError(TrelkErrc::kSuccess);
  // A socket that never opened cannot carry anything: say so rather than report success.
  if (openError_) {
    result = openError_;
  } else if (!state_.move(MADE, CONNECTED)) {
    // Closed before it connected: it stays closed, and the connect says so.
    result = trelkError(TrelkErrc::kStopped);
  }
  // Never inside the call: posted even when made on the executor.
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    executor = executor_;
  }
  if (executor)
    boost::asio::post(*executor, [handler, result]() { handler(result); });
  else
    boost::asio::post(TrelkIoServiceSingleton::instance(), [handler, result]() { handler(result); });
}

void TransceiverUDP::connected(const boost::system::error_code& error, const std::shared_ptr<Rendezvous>& rendezvous,
                               const ConnectHandler& handler) {
  const std::shared_ptr<RendezvousStats> stats = rendezvous->stats();
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    rendezvousStats_ = stats;
  }
  if (error) {
    trClose();
    TLOG_INFO << name() << " Rendezvous failed, statistics " << *stats;
  } else {
    const std::shared_ptr<udp::socket> won = rendezvous->concludedSocket();
    const Endpoint peer = toIpv4(rendezvous->concludedEndpoint());
    bool closed;
    {
      std::lock_guard<std::mutex> closeLock(closeMutex_);
      closed = closed_;
      if (!closed) {
        std::lock_guard<std::mutex> lock(endpointMutex_);
        socket_ = won;
        localPort_ = won ? boundPort(*won) : 0;
        peer_ = peer;
      }
    }
    if (!closed && won && won->is_open()) {
      // The rendezvous's extra sockets are made where the first one was; one that won elsewhere
      // (the first set no executor) joins the connection's loop now, before any receive on it.
      boost::optional<SerialExecutor> executor;
      {
        std::lock_guard<std::mutex> lock(endpointMutex_);
        executor = executor_;
      }
      if (executor) moveOnto(won, *executor);
      sizeBuffers(*won);
    }
    if (closed) {
      // Closed while the success was on its way: the socket it won is nobody's now.
      closeSocket(won);
    }
    TLOG_INFO << name() << " Rendezvous succeded with peer " << peer << " statistics " << *stats;
    // A close in between keeps the carrier closed, and the connect ends as stopped.
    if (closed || !state_.move(MADE, CONNECTED)) {
      handler(trelkError(TrelkErrc::kStopped));
      return;
    }
  }
  handler(error);
}

int TransceiverUDP::trSendPacket(std::shared_ptr<Packet> packet) {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return 2;
  }
  OBufferOwner* out = packet ? packet->getOBuffer() : nullptr;
  if (!out) return 1;
  std::shared_ptr<udp::socket> s;
  Endpoint peer;
  uint16_t port;
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    s = socket_;
    peer = peer_;
    port = localPort_;
    executor = executor_;
  }
  LogUtil::logSender(port, peer, out->start(), out->used());
  std::lock_guard<std::mutex> lock(batchMutex_);
  // What one handler of the connection sends leaves in one system call once the handler is done
  // (the flush is posted behind it on the same thread); a send from elsewhere joins a batch on
  // its way, so the order of sends stays the order of the calls.
  const bool onLoop = executor && executor->running_in_this_thread();
  if (onLoop || !batch_.empty()) {
    const bool first = batch_.empty();
    batch_.push_back(Outgoing{std::move(packet), s, peer});
    if (batch_.size() >= kBatchMost) {
      flushLocked();
    } else if (first) {
      std::weak_ptr<TransceiverUDP> weak = shared_from_this();
      // First only on the executor (a send from elsewhere starts no batch): it is set.
      boost::asio::post(*executor, [weak] {
        if (std::shared_ptr<TransceiverUDP> self = weak.lock()) self->flush();
      });
    }
    return 0;
  }
  sendNow(s, peer, packet);
  return 0;
}

void TransceiverUDP::sendNow(const std::shared_ptr<udp::socket>& s, const Endpoint& peer,
                             const std::shared_ptr<Packet>& packet) {
  OBufferOwner* out = packet->getOBuffer();
  // Sent at once where the socket's buffer has room: no completion to post. Only a full buffer
  // falls back to the asynchronous send, which holds the packet until it completes.
  boost::system::error_code ec;
  (void)s->send_to_now(boost::asio::buffer(out->start(), out->used()), peer, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    std::shared_ptr<TransceiverUDP> self = shared_from_this();
    s->async_send_to(boost::asio::buffer(out->start(), out->used()), peer,
                     [self, packet](const boost::system::error_code&, size_t) {});
  } else if (ec) {
    // As a datagram lost on the way: the protocols above resend what matters.
    TLOG_TRACE << name() << " datagram to " << peer << " not sent: " << ec.message();
  }
}

void TransceiverUDP::flush() {
  std::lock_guard<std::mutex> lock(batchMutex_);
  flushLocked();
}

void TransceiverUDP::flushLocked() {
  std::vector<boost::asio::const_buffer> datagrams;
  datagrams.reserve(batch_.size());
  size_t at = 0;
  while (at < batch_.size()) {
    // One call per run of datagrams on the same socket to the same peer (all, but for a
    // rendezvous that moved the connection meanwhile).
    size_t end = at + 1;
    while (end < batch_.size() && batch_[end].socket == batch_[at].socket && batch_[end].peer == batch_[at].peer) ++end;
    datagrams.clear();
    for (size_t i = at; i < end; ++i) {
      OBufferOwner* out = batch_[i].packet->getOBuffer();
      datagrams.emplace_back(out->start(), out->used());
    }
    size_t next = at;
    while (next < end) {
      boost::system::error_code ec;
      next += batch_[at].socket->send_many_now(datagrams.data() + (next - at), end - next, batch_[at].peer, ec);
      if (next >= end || !ec) continue;
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
        // The buffer is full: the rest go as before, each held until its asynchronous send ends.
        for (; next < end; ++next) sendNow(batch_[next].socket, batch_[next].peer, batch_[next].packet);
      } else {
        TLOG_TRACE << name() << " datagram to " << batch_[at].peer << " not sent: " << ec.message();
        ++next;  // as lost on the way; the others still go
      }
    }
    at = end;
  }
  batch_.clear();
}

void TransceiverUDP::asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (closed_) {
    postStopped(std::move(handler));
    return;
  }
  startReceive(buffer, size, std::move(handler));
}

bool TransceiverUDP::asyncWaitPacket(RecvHandler& handler) {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (closed_) {
    postStopped(std::move(handler));
    return true;
  }
  waited_ = true;
  std::shared_ptr<udp::socket> s;
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> endpointLock(endpointMutex_);
    s = socket_;
    executor = executor_;
  }
  auto completion = [self = shared_from_this(), h = std::move(handler)](const boost::system::error_code& ec,
                                                                         size_t) { h(ec, 0); };
  // A peek of one byte, not a wait for readability: the receive is tried at once, so a datagram
  // that came before it was started is not missed, and it stays in the socket for tryRecvPacket.
  const auto peek = boost::asio::buffer(&peekByte_, 1);
  if (executor)
    s->async_receive_from(peek, sender_, boost::asio::socket_base::message_peek,
                          boost::asio::bind_executor(*executor, std::move(completion)));
  else
    s->async_receive_from(peek, sender_, boost::asio::socket_base::message_peek, std::move(completion));
  return true;
}

size_t TransceiverUDP::tryRecvPacket(uint8_t* buffer, size_t size) {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return takeHeldLocked(buffer, size);
  }
  std::shared_ptr<udp::socket> s;
  Endpoint peer;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    s = socket_;
    peer = peer_;
  }
  // Strangers' datagrams are skipped, a bounded number of them.
  for (int tries = 0; tries < 8; ++tries) {
    Endpoint sender;
    boost::system::error_code ec;
    const size_t bytes = s->receive_from_now(boost::asio::buffer(buffer, size), sender, ec);
    if (ec) {
      // A close meanwhile may have taken the datagram into held_.
      std::lock_guard<std::mutex> lock(closeMutex_);
      return closed_ ? takeHeldLocked(buffer, size) : 0;
    }
    if (toIpv4(sender) == peer) return bytes;
    TLOG_DEBUG << name() << " datagram from " << sender << " dropped: not the peer";
  }
  return 0;
}

void TransceiverUDP::postStopped(RecvHandler handler) {
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    executor = executor_;
  }
  auto stopped = [handler = std::move(handler)]() { handler(udp::socket::stoppedError(), 0); };
  if (executor)
    boost::asio::post(*executor, std::move(stopped));
  else
    boost::asio::post(TrelkIoServiceSingleton::instance(), std::move(stopped));
}

void TransceiverUDP::startReceive(uint8_t* buffer, size_t size, RecvHandler handler) {
  std::shared_ptr<TransceiverUDP> self = shared_from_this();
  std::shared_ptr<udp::socket> s;
  boost::optional<SerialExecutor> executor;
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    s = socket_;
    executor = executor_;
  }
  auto completion =
      [self, buffer, size, handler](const boost::system::error_code& ec, size_t bytes) {
        if (!ec) {
          bool fromPeer;
          {
            std::lock_guard<std::mutex> lock(self->endpointMutex_);
            fromPeer = toIpv4(self->sender_) == self->peer_;
          }
          if (!fromPeer) {
            TLOG_DEBUG << self->name() << " datagram from " << self->sender_ << " dropped: not the peer";
            std::lock_guard<std::mutex> lock(self->closeMutex_);
            if (!self->closed_) {
              self->startReceive(buffer, size, handler);
              return;
            }
            self->postStopped(handler);
            return;
          }
        }
        handler(ec, bytes);
      };
  // On the executor the completion runs there directly: no second hand-off.
  if (executor)
    s->async_receive_from(boost::asio::buffer(buffer, size), sender_,
                          boost::asio::bind_executor(*executor, std::move(completion)));
  else
    s->async_receive_from(boost::asio::buffer(buffer, size), sender_, std::move(completion));
}

size_t TransceiverUDP::takeHeldLocked(uint8_t* buffer, size_t size) {
  if (held_.empty()) return 0;
  const std::vector<uint8_t> datagram = std::move(held_.front());
  held_.erase(held_.begin());
  const size_t bytes = std::min(size, datagram.size());
  std::copy(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(bytes), buffer);
  return bytes;
}

void TransceiverUDP::holdWaitingDatagrams() {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (!waited_) return;
  std::shared_ptr<udp::socket> s;
  Endpoint peer;
  {
    std::lock_guard<std::mutex> endpointLock(endpointMutex_);
    s = socket_;
    peer = peer_;
  }
  if (!s) return;
  // As many as one pass of the framing takes; strangers' datagrams are dropped.
  std::vector<uint8_t> buffer(kHeldDatagramSize);
  for (int tries = 0; tries < kHeldDatagrams; ++tries) {
    Endpoint sender;
    boost::system::error_code ec;
    const size_t bytes = s->receive_from_now(boost::asio::buffer(buffer), sender, ec);
    if (ec) return;
    if (toIpv4(sender) == peer) held_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
  }
}

void TransceiverUDP::closeSocket(const std::shared_ptr<udp::socket>& socket) {
  boost::system::error_code ignored;
  socket->cancel(ignored);
  socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket->close(ignored);
}

void TransceiverUDP::trClose() {
  std::shared_ptr<Rendezvous> rendezvous;
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    rendezvous = rendezvous_.lock();
  }
  if (rendezvous) rendezvous->cancel();
  // What was sent before the close still goes (a last command to the peer among it).
  flush();
  if (state_.enter(CLOSED)) {
    TLOG_INFO << "TransceiverUDP dtor closing UDP socket";
    holdWaitingDatagrams();
    closeSocket(socket());
  }
}

}  // namespace trelk

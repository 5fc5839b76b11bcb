#include "comm/framing/rendezvous.h"

#include <array>
#include <chrono>
#include <random>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/log_util.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_address.h"
#include "comm/packet/payload_nonce.h"
#include "util/big_endian.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {

bool isUnspecified(const boost::asio::ip::udp::endpoint& e) { return e.address().is_unspecified(); }

const boost::asio::ip::udp::endpoint& noEndpoint() {
  static const boost::asio::ip::udp::endpoint none(boost::asio::ip::address_v4::any(), 0);
  return none;
}

}  // namespace

struct Rendezvous::Received {
  std::array<uint8_t, MAX_DATAGRAM> bytes;
  Endpoint sender;
};

Rendezvous::Rendezvous(const std::string& name, const uint32_t& rendezvousId,
                       ConnectionSettingsSource settings, std::shared_ptr<Clock> clock)
    : name_(name),
      rendezvousId_(rendezvousId),
      stats_(std::make_shared<RendezvousStats>()),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : realClock()),
      connectTimer_(clock_->makeTimer()),
      manySocketsTimer_(clock_->makeTimer()),
      manyPortsTimer_(clock_->makeTimer()),
      probeTimer_(clock_->makeTimer()),
      settleTimer_(clock_->makeTimer()) {}

Rendezvous::~Rendezvous() {
  for (const SocketPtr& s : sockets_) closeSocket(s);
}

uint16_t Rendezvous::burstPort() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> ports(BURST_PORT_MIN, BURST_PORT_MAX);
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint16_t>(ports(engine));
}

void Rendezvous::closeSocket(const SocketPtr& socket) {
  boost::system::error_code ec;
  socket->close(ec);
  if (ec) TLOG_ERROR << "Could not close socket: " << ec.message();
}

Rendezvous::Role Rendezvous::roleOf(const IPXdata& own, const IPXdata& peer) {
  const auto unknown = [](const IPXdata& x) {
    return isUnspecified(x.Global()) && isUnspecified(x.Private());
  };
  if (unknown(own) || unknown(peer)) return Role::kEither;
  const auto key = [](const IPXdata& x) { return std::make_pair(x.Global(), x.Private()); };
  if (key(own) < key(peer)) return Role::kPicks;
  if (key(peer) < key(own)) return Role::kFollows;
  return Role::kEither;
}

bool Rendezvous::transitionAllowed(uint32_t from, uint32_t to) {
  return (from == MADE && to == CONNECTING) || (from == CONNECTING && to == CONCLUDED);
}

uint32_t Rendezvous::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_.get();
}

Rendezvous::Endpoint Rendezvous::concludedEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return concludedEndpoint_;
}

Rendezvous::SocketPtr Rendezvous::concludedSocket() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return concludedSocket_;
}

bool Rendezvous::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runningLocked();
}

void Rendezvous::arm(Timer& timer, int ms, void (Rendezvous::*onExpiry)()) {
  std::shared_ptr<Rendezvous> self = shared_from_this();
  timer.expireAfter(std::chrono::milliseconds(ms));
  timer.wait([self, onExpiry]() { ((*self).*onExpiry)(); });
}

void Rendezvous::postHandler(Handler handler, const boost::system::error_code& error) {
  if (!handler) return;
  boost::asio::post(TrelkIoServiceSingleton::instance(), [handler, error]() { handler(error); });
}

void Rendezvous::asyncConnect(SocketPtr socket, const IPXdata& own, const IPXdata& peer, Handler handler) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || !state_.move(MADE, CONNECTING)) {
    // Cancelled before it started, or started twice: never leave a handler unanswered.
    lock.unlock();
    postHandler(std::move(handler), trelkError(TrelkErrc::kRendezvousFailed));
    return;
  }
  handler_ = std::move(handler);
  mainSocket_ = socket;
  sockets_.insert(socket);
  peerGlobal_ = peer.Global();
  role_ = roleOf(own, peer);

  bool manySockets = false;
  bool manyPorts = false;
  if (!isUnspecified(peerGlobal_)) {
    // The whole byte: a symmetric NAT with a flag bit set does not count.
    manySockets = own.typeNAT() == SYMMETRIC_NAT;
    manyPorts = peer.typeNAT() == SYMMETRIC_NAT;
    if (manySockets || manyPorts) stats_->symmetricTraversal = true;
  }
  stats_->ownNatType = own.typeNAT();
  stats_->peerNatType = peer.typeNAT();
  TLOG_TRACE << "Rendezvous connect ipxMe " << static_cast<int>(own.typeNAT()) << " ipxPeer "
             << static_cast<int>(peer.typeNAT()) << " openManySockets: " << manySockets
             << " openManyPorts: " << manyPorts;

  if (!isUnspecified(peer.Global())) probeEndpoints_.insert(peer.Global());
  if (!isUnspecified(peer.Private())) probeEndpoints_.insert(peer.Private());

  arm(*connectTimer_, static_cast<int>(settings_().rendezvousTimeoutMs),
      &Rendezvous::connectTimeout);
  if (manyPorts) arm(*manyPortsTimer_, BURST_FIRST_MS, &Rendezvous::openManyPortsTimer);
  if (manySockets) arm(*manySocketsTimer_, EXTRA_SOCKET_MS, &Rendezvous::openManySocketsTimer);
  arm(*probeTimer_, PROBE_FIRST_MS, &Rendezvous::sendRendezvousPacketsTimer);
  lock.unlock();
  startRecv(socket);
}

void Rendezvous::stop() {
  std::set<SocketPtr> sockets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    connectTimer_->cancel();
    manySocketsTimer_->cancel();
    manyPortsTimer_->cancel();
    probeTimer_->cancel();
    settleTimer_->cancel();
    sockets = sockets_;
  }
  for (const SocketPtr& s : sockets) closeSocket(s);
}

void Rendezvous::cancel() { failAndStop(); }

void Rendezvous::failAndStop() {
  stop();
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler.swap(handler_);
  }
  postHandler(std::move(handler), trelkError(TrelkErrc::kRendezvousFailed));
}

void Rendezvous::connectTimeout() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A conclusion just before the time-out is reported by its receive, as success; from here
    // on none can happen.
    if (state_.is(CONCLUDED)) return;
    stopped_ = true;
  }
  failAndStop();
}

void Rendezvous::sendRendezvousPacketsTimer() {
  std::set<Endpoint> endpoints;
  SocketPtr socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked()) return;
    endpoints = probeEndpoints_;
    socket = mainSocket_;
  }
  for (const Endpoint& e : endpoints) sendRendezvous(socket, 0, e, noEndpoint());
  std::lock_guard<std::mutex> lock(mutex_);
  if (runningLocked()) arm(*probeTimer_, PROBE_PASS_MS, &Rendezvous::sendRendezvousPacketsTimer);
}

void Rendezvous::openManyPortsTimer() {
  SocketPtr socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked()) return;
    socket = mainSocket_;
  }
  for (int i = 0; i < BURST_PROBES; ++i) {
    {
      // Counted before the probe goes, as the extra sockets are: an end meanwhile must not leave
      // a probe that went uncounted.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!runningLocked()) return;
      ++stats_->portsOpened;
    }
    sendRendezvous(socket, 0, Endpoint(peerGlobal_.address(), burstPort()), noEndpoint());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (runningLocked()) arm(*manyPortsTimer_, BURST_MS, &Rendezvous::openManyPortsTimer);
}

void Rendezvous::openManySocketsTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked()) return;
    if (static_cast<int64_t>(sockets_.size()) >= settings_().socketsForSymNatTraversal) return;
  }
  // Counted by createSocket as it joins the set, before its probe goes.
  SocketPtr socket = createSocket();
  if (!socket) return;
  sendRendezvous(socket, 0, peerGlobal_, noEndpoint());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked()) return;
    arm(*manySocketsTimer_, EXTRA_SOCKET_MS, &Rendezvous::openManySocketsTimer);
  }
  startRecv(socket);
}

Rendezvous::SocketPtr Rendezvous::createSocket() {
  // Beside the first socket, on its io service (the connection's loop when one is set): the
  // one that wins carries the connection without a move.
  SocketPtr first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = mainSocket_;
  }
  SocketPtr socket = std::make_shared<udp::socket>(first ? first->get_io_service() : TrelkIoServiceSingleton::instance());
  boost::system::error_code ec;
  socket->open_ipv4(ec);
  if (!ec) socket->bind_port(0, ec);
  if (ec) {
    TLOG_ERROR << "Could not open udp socket: " << ec.message();
    return SocketPtr();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    // stop() has already closed the set: this one would stay open.
    lock.unlock();
    closeSocket(socket);
    return SocketPtr();
  }
  sockets_.insert(socket);
  // Counted as it joins the set: one that wins the exchange at once was opened all the same, and
  // the count never moves once the rendezvous has ended.
  if (runningLocked()) ++stats_->socketsOpened;
  return socket;
}

void Rendezvous::startRecv(const SocketPtr& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!runningLocked()) return;
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::shared_ptr<Rendezvous> self = shared_from_this();
  socket->async_receive_from(boost::asio::buffer(received->bytes), received->sender,
                             [self, socket, received](const boost::system::error_code& ec, size_t n) {
                               self->packetReceived(ec, n, socket, received);
                             });
}

void Rendezvous::packetReceived(const boost::system::error_code& error, size_t size, const SocketPtr& socket,
                                const std::shared_ptr<Received>& received) {
  if (error) return;
  if (!running()) return;
  std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(received->bytes.data(), size));
  (void)packet->readPayloads();
  LogUtil::logReceiver(0, received->sender, *packet);
  if (!packet->isValid()) {
    TLOG_DEBUG << name_ << " !valid";
    startRecv(socket);
    return;
  }
  if (packet->tsiSP() != rendezvousId_) {
    TLOG_DEBUG << name_ << " TSI server part " << packet->tsiSP() << " is not the rendezvous id " << rendezvousId_;
    startRecv(socket);
    return;
  }
  rendezvousEvent(socket, received->sender, *packet);
  if (state() != CONCLUDED) {
    startRecv(socket);
    return;
  }
  finishConcluded();
}

void Rendezvous::finishConcluded() {
  stop();
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler.swap(handler_);
  }
  postHandler(std::move(handler), trelkError(TrelkErrc::kSuccess));
}

void Rendezvous::holdPair(const SocketPtr& socket, const Endpoint& sender, const Endpoint& mine) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked() || heldSocket_) return;
    heldSocket_ = socket;
    heldEndpoint_ = sender;
    arm(*settleTimer_, kSettleMs, &Rendezvous::settleTimeout);
  }
  sendRendezvous(socket, 2, sender, mine);
}

void Rendezvous::settleTimeout() {
  SocketPtr socket;
  Endpoint endpoint;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!runningLocked() || !heldSocket_) return;
    socket = heldSocket_;
    endpoint = heldEndpoint_;
  }
  if (!concludeConnection(socket, endpoint)) return;
  // The socket's receive is still pending: it must not take the first datagram of the data phase.
  boost::system::error_code ec;
  socket->cancel(ec);
  finishConcluded();
}

void Rendezvous::rendezvousEvent(const SocketPtr& socket, const Endpoint& sender, const Packet& packet) {
  std::shared_ptr<Payload> container;
  std::shared_ptr<Payload> first = packet.getPayload(Payload::EP, container, 0);
  Endpoint theirs;
  if (!first || !first->getEP(&theirs)) {
    TLOG_DEBUG << name_ << " No EP(1)";
    return;
  }
  Endpoint mine = noEndpoint();
  std::shared_ptr<Payload> second = packet.getPayload(Payload::EP, container, 1);
  if (!second || !second->getEP(&mine)) {
    mine = noEndpoint();
    if (!second) TLOG_DEBUG << name_ << " RENDEZVOUS Content: " << theirs;
  }
  switch (packet.sequence()) {
    case 0:
      sendRendezvous(socket, 1, sender, mine);
      break;
    case 1:
      if (role_ == Role::kFollows) {
        holdPair(socket, sender, mine);
        break;
      }
      // Only the winner answers: a step 2 from a socket that lost to another one at the same
      // moment would let the peer conclude on a pair this side does not use.
      if (concludeConnection(socket, sender)) sendRendezvous(socket, 2, sender, mine);
      break;
    case 2:
      // A follower learns the pair the picker concluded on only from a step 2.
      if (concludeConnection(socket, sender) && role_ == Role::kPicks)
        sendRendezvous(socket, 2, sender, mine);
      break;
    default:
      TLOG_ERROR << "Received packet with invalid sequence number." << packet.sequence();
      break;
  }
}

bool Rendezvous::concludeConnection(const SocketPtr& socket, const Endpoint& endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  TLOG_TRACE << "concludeConnection called " << endpoint;
  // A stopped rendezvous has closed its sockets: winning now would hand over a dead one.
  if (stopped_ || !state_.move(CONNECTING, CONCLUDED)) return false;
  sockets_.erase(socket);
  concludedSocket_ = socket;
  concludedEndpoint_ = endpoint;
  return true;
}

void Rendezvous::sendRendezvous(const SocketPtr& socket, uint16_t seq, const Endpoint& destination,
                                const Endpoint& mine) {
  TLOG_TRACE << "Sending on socket " << static_cast<const void*>(socket.get()) << " rendezvous seq " << seq
             << " to " << destination << ". My address " << mine;
  std::shared_ptr<Packet> packet =
      std::make_shared<Packet>(2, Header::U_CONNECT, TSI{0, rendezvousId_, 0}, seq, 0);
  bool built = packet->insertPayload(std::make_shared<PayloadEP>(destination));
  if (seq != 0) built = built && packet->insertPayload(std::make_shared<PayloadEP>(mine));
  if (seq == 2) {
    const uint32_t interval = static_cast<uint32_t>(settings_().keepAliveIntervalMs);
    uint8_t nonce[4];
    storeBe32(nonce, interval);
    built = built && packet->insertPayload(std::make_shared<PayloadNonce>(sizeof nonce, nonce));
  }
  if (!built || !packet->encode()) {
    TLOG_ERROR << name_ << " Cannot build rendezvous packet seq " << seq;
    return;
  }
  OBufferOwner* out = packet->getOBuffer();
  LogUtil::logSender(0, destination, out->start(), out->used());
  std::shared_ptr<Rendezvous> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mutex_);
  socket->async_send_to(boost::asio::buffer(out->start(), out->used()), destination,
                        [self, packet](const boost::system::error_code& ec, size_t) { self->rendezvousPacketSent(ec); });
}

void Rendezvous::rendezvousPacketSent(const boost::system::error_code& error) {
  if (error) TLOG_ERROR << "Cannot send packet " << error.message();
}

}  // namespace trelk

/*
 * Stands between a client and a server on loopback UDP and drops, delays, reorders, edits or
 * records what passes. Index 0 is the socket the client talks to and index 1 the one the server
 * talks to; what arrives on one leaves through the other. The thread reads both sockets and hands
 * each datagram to receive, which can let it go on at once or put it into pending_. Held datagrams
 * are sent by the same thread, or by a timer once a clock was handed in. mutex_ guards the
 * settings, counters and queue, and sends happen outside it.
 */
#include "support/lossy_udp_proxy.h"

#include <algorithm>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace trelk {
namespace test {

namespace {

// Also bounds the sleep between looks at the held datagrams, so on an idle machine a delay is kept
// to within about 5 ms.
constexpr int kPollMs = 5;
constexpr size_t kReceiveBuffer = 65536;
// Limits one turn on a socket, so a flood on one side cannot keep the other side or the held
// datagrams waiting.
constexpr int kDrainMax = 256;
// A flush marker: these bytes, then the marker's number.
const char kFlushMarker[] = "lossy-udp-proxy flush ";
// Leaves out the terminating zero, which is not sent.
constexpr size_t kFlushMarkerLength = sizeof kFlushMarker - 1;

sockaddr_in toSockaddr(const LossyUdpProxy::Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

LossyUdpProxy::Endpoint loopbackIfAny(LossyUdpProxy::Endpoint e) {
  if (e.address().is_unspecified()) e.address(boost::asio::ip::make_address_v4("127.0.0.1"));
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    e.address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, e.address().to_v6()));
  return e;
}

}  // namespace

LossyUdpProxy::LossyUdpProxy(uint32_t seed) : random_(seed), buffer_(kReceiveBuffer) {
  datagram_.reserve(kReceiveBuffer);
  fds_[0] = openSocket();
  fds_[1] = openSocket();
  thread_ = std::thread([this] { run(); });
}

LossyUdpProxy::~LossyUdpProxy() {
  // The order matters: the joined thread can no longer arm the timer, clearing the owner waits for
  // a running handler and disarms later ones, and only then may the sockets close, as the handler
  // sends through them.
  stop_ = true;
  thread_.join();
  if (guard_) {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->owner = nullptr;
  }
  timer_.reset();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int LossyUdpProxy::openSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("proxy socket");
  // Room for a stream's whole window, as the carriers' sockets have: a forwarding thread the
  // machine's load keeps waiting must not lose what a path would carry.
  const int bytes = 4 * 1024 * 1024;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("proxy bind");
  }
  return fd;
}

LossyUdpProxy::Endpoint LossyUdpProxy::boundEndpoint(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return Endpoint();
  return Endpoint(boost::asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

LossyUdpProxy::Endpoint LossyUdpProxy::clientSide() const { return boundEndpoint(fds_[0]); }
LossyUdpProxy::Endpoint LossyUdpProxy::serverSide() const { return boundEndpoint(fds_[1]); }

void LossyUdpProxy::start(Endpoint client, Endpoint server) {
  std::lock_guard<std::mutex> lock(mutex_);
  ends_[0] = loopbackIfAny(client);
  ends_[1] = loopbackIfAny(server);
  started_ = true;
}

void LossyUdpProxy::setClock(std::shared_ptr<::trelk::Clock> clock) {
  std::shared_ptr<TimerGuard> oldGuard;
  // Moved out under the lock and destroyed at the end of the function, after the owner is cleared.
  std::unique_ptr<::trelk::Timer> oldTimer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    oldGuard = std::move(guard_);
    oldTimer = std::move(timer_);
    clock_ = std::move(clock);
    if (clock_) {
      timer_ = clock_->makeTimer();
      guard_ = std::make_shared<TimerGuard>();
      guard_->owner = this;
      armLocked();
    }
  }
  // The old timer's handler takes its guard, then the proxy's mutex: its guard is let go outside it.
  if (oldGuard) {
    std::lock_guard<std::mutex> lock(oldGuard->mutex);
    oldGuard->owner = nullptr;
  }
}

LossyUdpProxy::Clock::time_point LossyUdpProxy::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clock_ ? clock_->now() : Clock::now();
}

void LossyUdpProxy::armLocked() {
  if (!timer_ || pending_.empty()) return;
  const Clock::time_point first =
      std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.due < b.due;
      })->due;
  // An armed timer that fires no later is enough, as onTimer arms again for what remains.
  if (timer_->waiting() && timer_->expiry() <= first) return;
  timer_->expireAt(first);
  // The handler shares ownership of the guard, so one that runs after the proxy is gone finds no
  // owner and does nothing.
  std::shared_ptr<TimerGuard> guard = guard_;
  timer_->wait([guard] {
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (guard->owner) guard->owner->onTimer();
  });
}

void LossyUdpProxy::onTimer() {
  // flushDue and now take mutex_ themselves, so it is locked only afterwards.
  flushDue(now());
  std::lock_guard<std::mutex> lock(mutex_);
  armLocked();
}

void LossyUdpProxy::setFaults(Direction direction, const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_[direction] = faults;
}

void LossyUdpProxy::dropNext(Direction direction, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropNext_[direction] = n;
}

void LossyUdpProxy::setSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void LossyUdpProxy::setDrop(Direction direction, std::function<bool(const std::vector<uint8_t>&)> drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_[direction] = std::move(drop);
}

void LossyUdpProxy::setEdit(Direction direction, std::function<void(std::vector<uint8_t>&)> edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  edit_[direction] = std::move(edit);
}

// Goes out from the client-facing socket, so the client sees the proxy's usual address; faults,
// counters and capture do not apply.
void LossyUdpProxy::injectToClient(const std::vector<uint8_t>& bytes) {
  Endpoint to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to = ends_[0];
  }
  sendTo(fds_[0], to, bytes);
}

void LossyUdpProxy::sendTo(int fd, const Endpoint& to, const std::vector<uint8_t>& bytes) {
  const sockaddr_in a = toSockaddr(to);
  (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void LossyUdpProxy::setCapture(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_ = on;
}

std::vector<LossyUdpProxy::Datagram> LossyUdpProxy::captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

std::vector<LossyUdpProxy::Datagram> LossyUdpProxy::captured(Direction direction) const {
  std::vector<Datagram> out;
  for (Datagram& d : captured())
    if (d.direction == direction && !d.stranger) out.push_back(std::move(d));
  return out;
}

size_t LossyUdpProxy::count(Direction direction) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[direction];
}

// Dropped datagrams count too, while strangers and flush markers do not.
bool LossyUdpProxy::waitForCount(Direction direction, size_t n, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return seen_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return counts_[direction] >= n; });
}

// Sends a numbered marker into the same socket queue and waits until the thread has read it;
// whatever was queued there before has then been handled. Datagrams held back for a delay may
// still be pending.
bool LossyUdpProxy::flush(Direction direction, int ms) {
  const int side = direction == TO_SERVER ? 0 : 1;
  uint64_t number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    number = ++flushSent_;
  }
  std::vector<uint8_t> marker(kFlushMarker, kFlushMarker + kFlushMarkerLength);
  for (int i = 0; i < 8; ++i) marker.push_back(static_cast<uint8_t>(number >> (8 * i)));
  const int fd = openSocket();
  sendTo(fd, boundEndpoint(fds_[side]), marker);
  std::unique_lock<std::mutex> lock(mutex_);
  // At least, not equal: with flushes running side by side a later number may already have been
  // seen.
  const bool seen = seen_.wait_for(lock, std::chrono::milliseconds(ms),
                                   [&] { return flushSeen_[side] >= number; });
  lock.unlock();
  ::close(fd);
  return seen;
}

void LossyUdpProxy::clearCaptured() {
  std::lock_guard<std::mutex> lock(mutex_);
  captured_.clear();
  counts_[0] = counts_[1] = 0;
}

void LossyUdpProxy::run() {
  while (!stop_) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    const int n = ::poll(p, 2, kPollMs);
    if (n > 0) {
      for (int side = 0; side < 2; ++side)
        if (p[side].revents & POLLIN) drain(side);
    }
    // A handed-in clock's timer sends the held datagrams, in its own order.
    bool ownClock;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ownClock = !clock_;
    }
    if (ownClock) flushDue(Clock::now());
  }
}

void LossyUdpProxy::drain(int side) {
  for (int i = 0; i < kDrainMax; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(fds_[side], buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return;
    datagram_.assign(buffer_.data(), buffer_.data() + got);
    const Endpoint sender(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
    Endpoint to;
    if (receive(side, sender, now(), to)) sendTo(fds_[1 - side], to, datagram_);
  }
}

bool LossyUdpProxy::receive(int side, const Endpoint& sender, Clock::time_point now, Endpoint& to) {
  std::vector<uint8_t>& bytes = datagram_;
  const Direction direction = side == 0 ? TO_SERVER : TO_CLIENT;
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the sender, since a marker comes from a temporary socket, and ahead of counting
  // and capture, so neither includes it.
  if (bytes.size() == kFlushMarkerLength + 8 &&
      std::equal(kFlushMarker, kFlushMarker + kFlushMarkerLength, bytes.begin())) {
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i)
      number |= static_cast<uint64_t>(bytes[kFlushMarkerLength + i]) << (8 * i);
    flushSeen_[side] = std::max(flushSeen_[side], number);
    seen_.notify_all();
    return false;
  }
  if (!started_ || sender != ends_[side]) {
    if (capture_) captured_.push_back(Datagram{direction, bytes, now, true, true});
    seen_.notify_all();
    return false;
  }
  const Faults& f = faults_[direction];
  // While silent, neither the dropNext budget nor the test's drop function is used, so a budget of
  // 3 is still 3 afterwards.
  bool drop = silent_;
  if (!drop && dropNext_[direction] > 0) {
    --dropNext_[direction];
    drop = true;
  }
  // Runs under mutex_: the function must not call back into the proxy's locking methods, such as
  // count.
  if (!drop && drop_[direction]) drop = drop_[direction](bytes);
  // The random draws happen for every datagram, so one direction's schedule does not depend on
  // the other's scripted drops.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double dropDraw = unit(random_);
  const double reorderDraw = unit(random_);
  // The distribution needs a lower bound not above its upper one; with a minimum of 20 and a
  // maximum of 0 the delay is 20.
  std::uniform_int_distribution<unsigned> delay(f.minDelayMs, std::max(f.minDelayMs, f.maxDelayMs));
  unsigned delayMs = delay(random_);
  drop = drop || dropDraw < f.drop;
  // Captured ahead of the edit, so the record shows the bytes as they came in.
  if (capture_) captured_.push_back(Datagram{direction, bytes, now, drop, false});
  ++counts_[direction];
  if (edit_[direction]) edit_[direction](bytes);
  seen_.notify_all();
  if (drop) return false;
  // With a delay of 10 and a reorderDelayMs of 30 it is held for 40 ms, and datagrams arriving in
  // the meantime can overtake it.
  if (reorderDraw < f.reorder) delayMs += f.reorderDelayMs;
  // Nothing held back: it goes on at once, from the buffer, in its order.
  if (delayMs == 0 && pending_.empty()) {
    to = ends_[1 - side];
    return true;
  }
  pending_.push_back(Pending{now + std::chrono::milliseconds(delayMs), order_++, fds_[1 - side],
                             ends_[1 - side], bytes});
  armLocked();
  return false;
}

void LossyUdpProxy::flushDue(Clock::time_point now) {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves the due datagrams to the tail, from where they are taken out, so that the sends below
    // need no lock.
    auto split = std::stable_partition(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.due > now; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
    pending_.erase(split, pending_.end());
  }
  // Equal due times go by arrival, which sort alone would not keep.
  std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (const Pending& p : due) sendTo(p.fd, p.to, p.bytes);
}

}  // namespace test
}  // namespace trelk

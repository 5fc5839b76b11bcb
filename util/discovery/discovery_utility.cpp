/*
 * Runs a search as a chain of asynchronous steps: begin() opens the sockets, each with a receive
 * pending, then sends the first broadcast and arms both timers. received() checks an answer and
 * starts the next receive on that socket, while resend() repeats the broadcast. The time limit, a
 * first match, a caller and a search that cannot start all end in cancel(), which sets finished_
 * under the mutex; steps that come later test it and stop. Methods ending in Locked expect the
 * mutex to be held, and the others that need it take it themselves.
 */
#include "util/discovery/discovery_utility.h"

#include <future>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>

#include "app/common/connection/address_utils.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/discovery/discovery_wire.h"

namespace trelk {

using boost::asio::ip::udp;

namespace {
const boost::asio::ip::address_v4 kLoopback = boost::asio::ip::address_v4::loopback();
}  // namespace

std::shared_ptr<DiscoveryUtility> DiscoveryUtility::create(boost::asio::io_service& io, uint16_t port,
                                                           const std::string& id) {
  return create(io, port, id, DiscoverySettings::fromConfiguration());
}

std::shared_ptr<DiscoveryUtility> DiscoveryUtility::create(boost::asio::io_service& io, uint16_t port,
                                                           const std::string& id, const DiscoverySettings& settings,
                                                           std::shared_ptr<Clock> clock) {
  if (!clock) clock = realClockOn(io);
  return std::make_shared<DiscoveryUtility>(Key{}, io, port, id, settings, std::move(clock));
}

// clock_ is declared before the two timers and so is initialised before them. They are made from
// the member because the parameter has been moved from by then.
DiscoveryUtility::DiscoveryUtility(Key, boost::asio::io_service& io, uint16_t port, const std::string& id,
                                   const DiscoverySettings& settings, std::shared_ptr<Clock> clock)
    : ioService_(io),
      id_(id),
      port_(port),
      settings_(settings),
      all_(id == discovery::kAllDevices),
      request_(discovery::buildRequest(id)),
      clock_(std::move(clock)),
      timeoutTimer_(clock_->makeTimer()),
      resendTimer_(clock_->makeTimer()) {}

void DiscoveryUtility::start(callback_t callback) { (void)begin(std::move(callback)); }

bool DiscoveryUtility::begin(callback_t callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
      TLOG_ERROR << id_ << ": search started twice";
      return false;
    }
    started_ = true;
    callback_ = std::move(callback);
  }
  // Runs without the mutex, since createSockets() takes it for each socket. The empty result is
  // posted instead of delivered here, so the callback does not run inside start().
  if (settings_.disabled || !createSockets()) {
    postCancel();
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Receives are already pending and the mutex was free, so the search may have ended by now.
  // Arming the timers then would leave handlers that hold a share of a finished search.
  if (finished_) return true;  // cancelled meanwhile
  nextSend_ = clock_->now();
  timeoutTimer_->expireAt(nextSend_ + settings_.timeout);
  // The search owns the timer and the waiting handler owns the search; this cycle lasts until the
  // handler has run or cancel() drops it.
  timeoutTimer_->wait([self = shared_from_this()] { self->cancel(); });
  broadcastLocked();
  armResendLocked();
  return true;
}

// An interface that fails to open, parse or bind is skipped and the rest are still tried. Returns
// true when at least one socket is receiving.
bool DiscoveryUtility::createSockets() {
  std::set<std::string> addresses;
  (void)getActiveInterfaces(addresses);  // whatever it found is used
  TLOG_TRACE << id_ << ": Number of interfaces: " << addresses.size();
  bool any = false;
  for (const std::string& address : addresses) {
    TLOG_TRACE << id_ << ": Trying interface: " << address;
    auto owner = std::make_shared<SocketOwner>(ioService_);
    boost::system::error_code ec;
    owner->socket.open(udp::v4(), ec);
    if (ec) {
      TLOG_ERROR << id_ << ": Can't open socket (" << ec.value() << ") " << ec.message();
      continue;
    }
    owner->socket.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec) TLOG_ERROR << id_ << ": Error allowing broadcasting (" << ec.value() << ") " << ec.message();
    const boost::asio::ip::address_v4 interfaceAddress = boost::asio::ip::make_address_v4(address, ec);
    if (ec) {
      TLOG_ERROR << id_ << ": Illegal interface address: " << address << " (" << ec.value() << ") " << ec.message();
      continue;
    }
    TLOG_TRACE << id_ << ": Binding to " << address << ":0";
    // Port 0 lets the system choose a free port; devices answer to that port.
    const udp::endpoint local(interfaceAddress, 0);
    owner->socket.bind(local, ec);
    if (ec) {
      TLOG_ERROR << id_ << ": Can't bind to " << local << " (" << ec.value() << ") " << ec.message();
      continue;
    }
    owner->local = owner->socket.local_endpoint(ec);
    if (ec) owner->local = local;
    std::lock_guard<std::mutex> lock(mutex_);
    // cancel() may have emptied sockets_ already. A socket added after that would not be destroyed
    // by it, so it is destroyed here.
    if (finished_) {
      owner->destroy();
      continue;
    }
    sockets_.push_back(owner);
    // Receiving starts before the first broadcast, so the socket is ready for the earliest answer.
    receiveLocked(owner);
    any = true;
  }
  return any;
}

void DiscoveryUtility::broadcastLocked() {
  if (finished_) return;
  // Counts rounds, not datagrams: one round over three sockets adds 1.
  ++sendCount_;
  // Each send completion holds the search and the socket's owner, because request_ and the socket
  // must outlive the asynchronous send.
  for (const std::shared_ptr<SocketOwner>& owner : sockets_) {
    const bool loopback = owner->local.address() == kLoopback;
    const udp::endpoint destination(loopback ? kLoopback : boost::asio::ip::address_v4::broadcast(), port_);
    TLOG_TRACE << id_ << ": Sending " << request_.size() << " bytes to " << destination << " from " << owner->local << ": "
               << BufPHShort(request_.data(), request_.size());
    // A down interface fails its sends; that only leaves it out.
    owner->socket.async_send_to(boost::asio::buffer(request_), destination,
                                [self = shared_from_this(), owner](const boost::system::error_code&, size_t) {});
  }
}

// With an interval of 100 ms and maxRetries 5, broadcasts are due at 0, 100, 200, 300 and 400 ms;
// after the fifth, sendCount_ is 5 and nothing more is armed. Adding to nextSend_ instead of to
// the current time keeps a delay from adding up: a resend that ran at 130 ms is still followed by
// one due at 200 ms.
void DiscoveryUtility::armResendLocked() {
  if (finished_ || sendCount_ >= settings_.maxRetries) return;
  nextSend_ += settings_.interval;
  resendTimer_->expireAt(nextSend_);
  resendTimer_->wait([self = shared_from_this()] { self->resend(); });
}

void DiscoveryUtility::resend() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A handler that has already started cannot be dropped; it may have been waiting for the mutex
  // while cancel() ran.
  if (finished_) return;
  broadcastLocked();
  armResendLocked();
}

// Only one receive may be pending per owner, since each one writes to the same buffer and sender.
// The completion's shares keep both alive until it has run.
void DiscoveryUtility::receiveLocked(const std::shared_ptr<SocketOwner>& owner) {
  owner->socket.async_receive_from(
      boost::asio::buffer(owner->buffer), owner->sender,
      [self = shared_from_this(), owner](const boost::system::error_code& ec, size_t size) {
        self->received(owner, ec, size);
      });
}

void DiscoveryUtility::received(const std::shared_ptr<SocketOwner>& owner, const boost::system::error_code& ec,
                                size_t size) {
  // An error ends the receive chain of this socket; the other sockets go on.
  if (ec) {
    TLOG_TRACE << id_ << " error: " << ec.value() << " " << ec.message();
    return;
  }
  // Only this completion touches the owner's buffer until the next receive is started.
  if (parseAnswer(*owner, size)) {
    // Posted so that this completion can finish first, as cancel() destroys the sockets. More
    // answers may be accepted before foundOne() runs.
    boost::asio::post(ioService_, [self = shared_from_this()] { self->foundOne(); });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!finished_) receiveLocked(owner);
}

// Decodes without the mutex and takes it just to record the result, so it must be called with the
// mutex free.
bool DiscoveryUtility::parseAnswer(const SocketOwner& owner, size_t size) {
  const uint8_t* data = owner.buffer.data();
  TLOG_TRACE << id_ << ": Received " << size << " bytes from " << owner.sender << ": " << BufPHShort(data, size);
  LocalDiscoveredPeer peer;
  std::string deviceId;
  const discovery::AnswerVerdict verdict =
      discovery::readAnswer(data, size, owner.sender, owner.local.address(), id_, peer, deviceId);
  switch (verdict) {
    case discovery::AnswerVerdict::kAccepted:
      break;
    case discovery::AnswerVerdict::kTooShort:
      TLOG_TRACE << id_ << ": " << size << " bytes discarded "
                 << " expect at least " << discovery::kMinAnswerSize;
      return false;
    case discovery::AnswerVerdict::kInvalidHeader:
      TLOG_TRACE << id_ << ": discarding packet due to invalid header";
      return false;
    case discovery::AnswerVerdict::kNoId:
      TLOG_TRACE << id_ << ": cannot read id from packet";
      return false;
    case discovery::AnswerVerdict::kOtherDevice:
      TLOG_TRACE << id_ << ": ignoring the answer of '" << LogUtil::quoted(deviceId) << "' from " << owner.sender;
      return false;
  }
  uint32_t accepted = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return false;  // came in while the search ended
    // Repeated answers count too: a device that answers five broadcasts adds 5 here but has one
    // entry in found_.
    accepted = ++answersAccepted_;
    found_.insert(peer);  // a peer already there for this id stays
  }
  std::ostringstream info;
  peer.info.print(info);
  TLOG_TRACE << id_ << ": Peer[" << accepted << "]: " << discovery::peerTypeText(peer.type) << " '"
             << LogUtil::quoted(peer.id) << "' ep=" << peer.endpoint << " from " << peer.localAddress << " infomap "
             << info.str();
  return true;
}

void DiscoveryUtility::foundOne() {
  if (all_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (found_.empty()) return;
  }
  // The lock above is released first because cancel() takes the same mutex. If another thread ends
  // the search in between, cancel() finds no callback and returns.
  cancel();
}

void DiscoveryUtility::postCancel() {
  boost::asio::post(ioService_, [self = shared_from_this()] { self->cancel(); });
}

void DiscoveryUtility::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty callback_ means not started or already ended, which is what limits the callback to
  // one run. A cancel() before start() therefore has no effect on the later search.
  if (!callback_) return;
  // Dropping their handlers also lets go of the shares they hold of this search.
  timeoutTimer_->cancel();
  resendTimer_->cancel();
  finished_ = true;
  callback_t callback = std::move(callback_);
  // A moved-from std::function has an unspecified state, so it is emptied explicitly for the test
  // at the top.
  callback_ = nullptr;
  callback(found_);
  for (const std::shared_ptr<SocketOwner>& owner : sockets_) owner->destroy();
  sockets_.clear();
}

size_t DiscoveryUtility::numberOfSockets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sockets_.size();
}

bool DiscoveryUtility::find(peers_t& out) {
  if (port_ == 0) return false;
  if (ioService_.get_executor().running_in_this_thread()) {
    TLOG_ERROR << id_ << ": a blocking search cannot wait on a thread of its own io service";
    return false;
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<peers_t>>();
  std::future<peers_t> result = promise->get_future();
  // A refused start drops the callback, so result.get() would wait forever.
  if (!begin([promise](peers_t& peers) { promise->set_value(peers); })) return false;
  // Blocks until cancel() has run the callback, so other threads must be running the io service
  // and the clock's timers.
  out = result.get();
  TLOG_TRACE << id_ << ": Found " << out.size() << " device(s) in " << answersAccepted_.load() << " response(s)";
  return !out.empty();
}

}  // namespace trelk

#include "comm/framing/transceiver_fb.h"

#include <vector>
#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/packet.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {

template <typename F>
void postToPool(F f) {
  boost::asio::post(TrelkIoServiceSingleton::instance(), std::move(f));
}

void stopAll(const std::vector<FallbackConnectionPtr>& connections) {
  for (const FallbackConnectionPtr& c : connections) (void)c->stop();
}

}  // namespace

TransceiverFB::TransceiverFB(Key, const std::string& name, const Fallbacks& fallbacks,
                             bool tagSupported, ConnectionSettingsSource settings)
    : Transceiver(name, tagSupported),
      settings_(std::move(settings)),
      tracker_("trelk::TransceiverFB"),
      pending_(fallbacks) {}

std::shared_ptr<TransceiverFB> TransceiverFB::create(const std::string& name,
                                                     const Fallbacks& fallbacks, bool tagSupported,
                                                     ConnectionSettingsSource settings) {
  return owned(
      std::make_shared<TransceiverFB>(Key(), name, fallbacks, tagSupported, std::move(settings)));
}

bool TransceiverFB::transitionAllowed(int from, int to) {
  if (from == CLOSED) return false;
  return to == CLOSED || (from == MADE && to == CONNECTING) || (from == CONNECTING && to == CONNECTED);
}

TransceiverFB::~TransceiverFB() { TLOG_TRACE << "TransceiverFB::~TransceiverFB"; }

FallbackConnectionPtr TransceiverFB::active() const {
  std::lock_guard<std::mutex> lock(connectMutex_);
  return active_;
}

FramingCodes::connect_t TransceiverFB::connType() const {
  const FallbackConnectionPtr a = active();
  return a && a->isMicroTcpFallback() ? FramingCodes::CONNECT_RELAY_MICRO_TCP
                                      : FramingCodes::CONNECT_RELAY;
}

int TransceiverFB::keepAliveInterval() const {
  const FallbackConnectionPtr a = active();
  return a && a->requiresKeepAlive() ? static_cast<int>(settings_().keepAliveIntervalMs) : 0;
}

int TransceiverFB::keepAliveTimeOut() const {
  const FallbackConnectionPtr a = active();
  return a && a->requiresKeepAlive() ? static_cast<int>(settings_().keepAliveTimeOutMs) : 0;
}

bool TransceiverFB::isReliable() const {
  const FallbackConnectionPtr a = active();
  return a && a->isReliable();
}

FramingCodes::result_t TransceiverFB::canSendPacket() {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return queue_.size() < MAX_WAITING ? FramingCodes::SUCCESS : FramingCodes::SEND_BUSY;
}

void TransceiverFB::asyncConnect(ConnectHandler handler) {
  std::lock_guard<std::mutex> lock(connectMutex_);
  const auto change = state_.move(MADE, CONNECTING);
  if (!change) {
    // Closed already, or a second connect: the handler still hears once.
    const TrelkErrc code = change.from == CLOSED ? TrelkErrc::kStopped : TrelkErrc::kFailed;
    postToPool([handler, code] { handler(trelkError(code)); });
    return;
  }
  connectHandler_ = std::move(handler);
  auto self = shared_from_this();
  // Relay connections complete on their own io service, never inside their asyncConnect.
  for (const FallbackConnectionPtr& connection : pending_) {
    connection->asyncConnect(
        [self, connection](const boost::system::error_code& error) { self->connected(error, connection); });
  }
}

void TransceiverFB::connected(const boost::system::error_code& error,
                              FallbackConnectionPtr connection) {
  if (state_.is(CLOSED)) return;
  std::vector<FallbackConnectionPtr> toStop;
  {
    std::lock_guard<std::mutex> lock(connectMutex_);
    // A close in between stops whatever is still pending.
    if (state_.is(CLOSED)) return;
    if (active_) {
      pending_.erase(connection);
      TLOG_TRACE << "Fallback already assigned.";
      return;
    }
    if (!error) {
      if (!state_.move(CONNECTING, CONNECTED)) return;
      pending_.erase(connection);
      active_ = connection;
      if (connectHandler_) {
        ConnectHandler handler;
        handler.swap(connectHandler_);
        postToPool([handler, error] { handler(error); });
      }
      toStop.assign(pending_.begin(), pending_.end());
      pending_.clear();
    } else {
      pending_.erase(connection);
      TLOG_ERROR << "fallback connection could not be connected. " << error.message()
                 << " remaining fallback connections: " << pending_.size();
      // A relay whose connect failed is of no use any more.
      toStop.push_back(connection);
      // The last relay failed: the carrier ends with the connect's error (a close meanwhile
      // already answered the handler).
      if (pending_.empty() && state_.move(CONNECTING, CLOSED)) {
        if (connectHandler_) {
          ConnectHandler handler;
          handler.swap(connectHandler_);
          postToPool([handler, error] { handler(error); });
        }
      }
    }
  }
  stopAll(toStop);
}

int TransceiverFB::trSendPacket(std::shared_ptr<Packet> packet) {
  TLOG_TRACE << "TransceiverFB::trSendPacket";
  const int state = state_.get();
  if (state == CONNECTED) {
    const FallbackConnectionPtr a = active();
    if (writeFailed_ || !a || a->isClosed()) return 2;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (queue_.size() >= MAX_WAITING) {
        TLOG_ERROR << "tcp fb send queue is too large, discarding the message.";
        return 1;
      }
      queue_.push_back(std::move(packet));
    }
    startSend();
    return 0;
  }
  return state == CLOSED ? 2 : 1;
}

void TransceiverFB::startSend() {
  TLOG_TRACE << "TransceiverFB::startSend";
  for (;;) {
    std::shared_ptr<Packet> packet;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (sending_) {
        TLOG_TRACE << "return because we are already sending.";
        return;
      }
      if (queue_.empty()) {
        TLOG_TRACE << "No more messages, returning";
        return;
      }
      sending_ = true;
      packet = queue_.front();
      queue_.pop_front();
    }
    const FallbackConnectionPtr a = active();
    std::shared_ptr<OBufferOwner> bytes = packet ? packet->getEncodedBuffer() : nullptr;
    if (a && bytes) {
      auto self = shared_from_this();
      a->asyncSendPacket(bytes->start(), bytes->used(),
                         [self, packet](const boost::system::error_code& error) {
                           self->packetSent(error, packet);
                         });
      return;
    }
    TLOG_ERROR << "sending of packet failed: not encodable";
    std::lock_guard<std::mutex> lock(sendMutex_);
    sending_ = false;
  }
}

void TransceiverFB::packetSent(const boost::system::error_code& error,
                               std::shared_ptr<Packet> packet) {
  TLOG_TRACE << "TransceiverFB::packetSent";
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sending_ = false;
    if (error == trelkError(TrelkErrc::kAlreadySending)) {
      // Refused, not lost: it goes out again first, so the queue never waits for a next send.
      queue_.push_front(std::move(packet));
    }
  }
  if (error == trelkError(TrelkErrc::kAlreadySending)) {
    TLOG_ERROR << "Alredy sending try again later. " << error.message();
    startSend();
    return;
  }
  if (error) {
    TLOG_ERROR << "sending of packet failed " << error.message();
    // The packet is gone; over a reliable relay the peer would wait for it forever, so the relay
    // ends here and the framing learns of it from the next send.
    writeFailed_ = true;
    {
      std::lock_guard<std::mutex> lock(sendMutex_);
      queue_.clear();
    }
    const FallbackConnectionPtr a = active();
    if (a) (void)a->stop();
    return;
  }
  startSend();
}

void TransceiverFB::asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) {
  const FallbackConnectionPtr a = active();
  if (!a || state_.is(CLOSED)) {
    postToPool([handler] { handler(trelkError(TrelkErrc::kStopped), 0); });
    return;
  }
  a->asyncRecvPacket(buffer, size, std::move(handler));
}

void TransceiverFB::trClose() {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
    // A connect whose relays all failed closed the state already; the rest is still to release.
    (void)state_.enter(CLOSED);
  }
  std::vector<FallbackConnectionPtr> toStop;
  {
    std::lock_guard<std::mutex> lock(connectMutex_);
    if (connectHandler_) {
      ConnectHandler handler;
      handler.swap(connectHandler_);
      postToPool([handler] { handler(trelkError(TrelkErrc::kStopped)); });
    }
    toStop.assign(pending_.begin(), pending_.end());
    pending_.clear();
    if (active_) {
      TLOG_TRACE << name() << " trClose: fallback stopped. shared use_count=" << active_.use_count()
                 << " (1 to destroy)";
      toStop.push_back(active_);
    }
  }
  stopAll(toStop);
  std::lock_guard<std::mutex> lock(sendMutex_);
  queue_.clear();
}

}  // namespace trelk

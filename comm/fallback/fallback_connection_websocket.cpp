#include "comm/fallback/fallback_connection_websocket.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/fallback/fallback_connection_base.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"
#include "util/trelk_io_service.h"

namespace trelk {

FallbackConnectionWebsocket::FallbackConnectionWebsocket(
    Key, FallbackConnectionContext::Ptr context,
    boost::shared_ptr<WebsocketClientConnection> websocket)
    : tracker_("trelk::FallbackConnectionWebsocket"),
      websocket_(std::move(websocket)),
      context_(std::move(context)) {}

boost::shared_ptr<FallbackConnectionWebsocket> FallbackConnectionWebsocket::create(
    FallbackConnectionContext::Ptr context, boost::shared_ptr<WebsocketClientConnection> websocket) {
  if (!context || !websocket) return {};
  return boost::make_shared<FallbackConnectionWebsocket>(Key(), std::move(context),
                                                         std::move(websocket));
}

bool FallbackConnectionWebsocket::transitionAllowed(int from, int to) {
  switch (from) {
    case FB_INIT: return to == FB_CONNECTING;
    case FB_CONNECTING: return to == FB_HANDSHAKE || to == FB_FAILED;
    case FB_HANDSHAKE: return to == FB_DATA || to == FB_FAILED;
    default: return false;
  }
}

void FallbackConnectionWebsocket::asyncConnect(Handler handler) {
  if (stopped_ || !state_.enter(FB_CONNECTING)) {
    // Stopped already, or a second connect: the handler still hears once.
    const TrelkErrc code = stopped_ ? TrelkErrc::kStopped : TrelkErrc::kFailed;
    boost::asio::post(TrelkIoServiceSingleton::instance(), [handler, code] { handler(trelkError(code)); });
    return;
  }
  auto self = shared_from_this();
  websocket_->asyncConnect([self, handler](const boost::system::error_code& error) {
    self->handleConnected(error, handler);
  });
}

void FallbackConnectionWebsocket::fail(const boost::system::error_code& error,
                                       const Handler& handler) {
  (void)state_.enter(FB_FAILED);  // a step that failed after the data phase began changes nothing
  handler(error);
}

bool FallbackConnectionWebsocket::failIfStopped(const Handler& handler) {
  if (!stopped_) return false;
  // Stopped while this step was on its way: the connect ends here, never in the data phase.
  fail(trelkError(TrelkErrc::kStopped), handler);
  return true;
}

void FallbackConnectionWebsocket::handleConnected(const boost::system::error_code& error,
                                                  const Handler& handler) {
  if (error) {
    fail(error, handler);
    return;
  }
  if (failIfStopped(handler)) return;
  if (!state_.move(FB_CONNECTING, FB_HANDSHAKE)) {
    fail(trelkError(TrelkErrc::kStopped), handler);
    return;
  }
  boost::optional<std::vector<uint8_t>> packet =
      FallbackConnectionBase::buildHandshakePacket(name_, context_);
  if (!packet) {
    TLOG_ERROR << name() << " cannot make fallback handshake packet.";
    handler(trelkError(TrelkErrc::kNoHandshakePacket));
    return;
  }
  TLOG(::trelk::LogMask::TRFFC) << name() << " send Handshake(" << packet->size() << ")";
  auto self = shared_from_this();
  // The websocket copies the bytes before it returns.
  websocket_->asyncSendPacket(packet->data(), packet->size(),
                              [self, handler](const boost::system::error_code& e) {
                                self->handleWriteHandshake(e, handler);
                              });
}

void FallbackConnectionWebsocket::handleWriteHandshake(const boost::system::error_code& error,
                                                       const Handler& handler) {
  if (error) {
    TLOG_TRACE << name() << " " << error.message();
    fail(error, handler);
    return;
  }
  if (failIfStopped(handler)) return;
  auto self = shared_from_this();
  websocket_->asyncRecvPacket(answer_.data(), answer_.size(),
                              [self, handler](const boost::system::error_code& e, size_t bytes) {
                                self->handleReadHandshake(e, bytes, handler);
                              });
}

void FallbackConnectionWebsocket::handleReadHandshake(const boost::system::error_code& error,
                                                      size_t bytes, const Handler& handler) {
  if (error) {
    TLOG_TRACE << name() << " ERROR reading handshake" << error.value() << ": "
               << error.message();
    fail(error, handler);
    return;
  }
  IBuffer reader(answer_.data(), bytes);
  Packet answer(reader, Endpoint());
  // A header that did not decode gives no length to trust.
  if (!answer.isHeaderValid() || bytes != answer.lengthFromHeader()) {
    fail(trelkError(TrelkErrc::kBufferTooSmall), handler);
    return;
  }
  if (!FallbackConnectionBase::verifyHandshake(reader, answer, name_, context_)) {
    fail(trelkError(TrelkErrc::kHandshakeFailed), handler);
    return;
  }
  if (failIfStopped(handler)) return;
  if (!state_.move(FB_HANDSHAKE, FB_DATA)) {
    fail(trelkError(TrelkErrc::kStopped), handler);
    return;
  }
  TLOG_TRACE << name() << " Handshake verified. starting DATA phase.";
  handler(trelkError(TrelkErrc::kSuccess));
}

void FallbackConnectionWebsocket::asyncSendPacket(const uint8_t* data, size_t length,
                                                  Handler handler) {
  TLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket state: " << state_.get();
  if (!state_.is(FB_DATA)) {
    boost::asio::post(TrelkIoServiceSingleton::instance(), [handler] { handler(trelkError(TrelkErrc::kConnectionClosed)); });
    return;
  }
  websocket_->asyncSendPacket(data, length, handler);
  TLOG_TRACE << "FallbackConnectionWebsocket::asyncSendPacket returned";
}

void FallbackConnectionWebsocket::asyncRecvPacket(uint8_t* buffer, size_t size,
                                                  RecvHandler handler) {
  TLOG_TRACE << "FallbackConnectionWebsocket::asyncRecvPacket";
  websocket_->asyncRecvPacket(buffer, size, handler);
}

bool FallbackConnectionWebsocket::stop() {
  stopped_ = true;
  websocket_->close();
  return true;
}

}  // namespace trelk

#include "comm/fallback/fallback_connection_tcp.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "comm/fallback/fallback_connection_base.h"
#include "comm/fallback/fallback_connection_cache.h"
#include "comm/packet/packet.h"
#include "util/trelk_error.h"

TRELK_LOG_REGISTER(FALLBACK)

namespace trelk {

FallbackConnectionTCP::FallbackConnectionTCP(Key, std::shared_ptr<TrelkIoService> io,
                                             FallbackConnectionContext::Ptr context,
                                             FallbackConnectionManager::Ptr manager,
                                             ConnectionSettingsSource settings)
    : manager_(manager),
      io_(std::move(io)),
      tracker_("trelk::FallbackConnectionTCP"),
      connection_(io_->getIoService(), std::move(settings)),
      remote_(context->tcpEndpoint),
      context_(std::move(context)) {
  TLOG(::trelk::LogMask::LOG) << "CREATE FallbackConnectionTCP @ " << static_cast<const void*>(this);
}

boost::shared_ptr<FallbackConnectionTCP> FallbackConnectionTCP::create(
    std::shared_ptr<TrelkIoService> io, FallbackConnectionContext::Ptr context,
    FallbackConnectionManager::Ptr manager, ConnectionSettingsSource settings) {
  auto connection = boost::make_shared<FallbackConnectionTCP>(
      Key(), std::move(io), std::move(context), manager, std::move(settings));
  (void)FallbackConnectionRegister(connection.get(), false);
  if (manager) manager->add(connection);
  return connection;
}

FallbackConnectionTCP::~FallbackConnectionTCP() {
  TLOG(::trelk::LogMask::LOG) << "DELETE FallbackConnectionTCP @ " << static_cast<const void*>(this);
  FallbackConnectionUnregister(this);
  TLOG(::trelk::LogMask::LOG) << "DTOR FallbackConnectionTCP @ " << static_cast<const void*>(this);
}

std::string FallbackConnectionTCP::stateName(int state) {
  switch (state) {
    case FB_INIT: return "FB_INIT";
    case FB_CONNECTING: return "FB_CONNECTING";
    case FB_HANDSHAKE: return "FB_HANDSHAKE";
    case FB_DATA: return "FB_DATA";
    case FB_CLOSED: return "FB_CLOSED";
    default: return "?";
  }
}

bool FallbackConnectionTCP::transitionAllowed(int from, int to) {
  if (from == FB_CLOSED) return false;
  return to == FB_CLOSED || (from == FB_INIT && to == FB_CONNECTING) ||
         (from == FB_CONNECTING && to == FB_HANDSHAKE) || (from == FB_HANDSHAKE && to == FB_DATA);
}

std::string FallbackConnectionTCP::stateString() const { return stateName(state_.get()); }

bool FallbackConnectionTCP::advance(int from, int to, const Handler& handler) {
  if (state_.move(from, to)) return true;
  // Only a stop leaves the step's state.
  endStopped(handler);
  return false;
}

void FallbackConnectionTCP::endStopped(const Handler& handler) {
  // The stop closed the socket; the connect ends here, and the relay stays closed.
  TLOG_TRACE << name_ << " stopped during the connect";
  handler(trelkError(TrelkErrc::kStopped));
}

void FallbackConnectionTCP::asyncConnect(Handler handler) {
  TLOG_TRACE << name_ << " asyncConnect";
  const auto change = state_.enter(FB_CONNECTING);
  if (!change) {
    // Stopped already, or a second connect: the handler still hears once.
    const TrelkErrc code = change.from == FB_CLOSED ? TrelkErrc::kStopped : TrelkErrc::kFailed;
    boost::asio::post(io_->getIoService(), [handler, code] { handler(trelkError(code)); });
    return;
  }
  auto self = shared_from_this();
  connection_.asyncConnect(remote_.endpointTcp(),
                           [self, handler](const boost::system::error_code& error) {
                             self->handleConnect(error, handler);
                           });
}

void FallbackConnectionTCP::handleConnect(const boost::system::error_code& error,
                                          const Handler& handler) {
  TLOG_TRACE << name_ << " handleConnect";
  if (error) {
    TLOG_ERROR << name_ << " async_connect failed: " << error.value() << ": " << error.message();
    // A relay that cannot connect is of no further use: out of the manager now, not at close_all.
    stopOnError();
    handler(error);
    return;
  }
  if (!advance(FB_CONNECTING, FB_HANDSHAKE, handler)) return;
  boost::optional<std::vector<uint8_t>> built =
      FallbackConnectionBase::buildHandshakePacket(name_, context_);
  if (!built) {
    TLOG_ERROR << name_ << " cannot make fallback handshake packet.";
    stopOnError();
    handler(trelkError(TrelkErrc::kNoHandshakePacket));
    return;
  }
  auto packet = std::make_shared<std::vector<uint8_t>>(std::move(*built));
  TLOG(::trelk::LogMask::TRFFC) << name_ << " send Handshake(" << packet->size() << ")";
  auto self = shared_from_this();
  connection_.asyncSendPacket(boost::asio::buffer(*packet),
                              [self, packet, handler](const boost::system::error_code& e) {
                                self->handleWriteHandshake(packet, e, handler);
                              });
}

void FallbackConnectionTCP::handleWriteHandshake(std::shared_ptr<std::vector<uint8_t>>,
                                                 const boost::system::error_code& error,
                                                 const Handler& handler) {
  if (error) {
    TLOG_TRACE << name_ << " " << error.message();
    stopOnError();
    handler(error);
    return;
  }
  if (state_.is(FB_CLOSED)) {
    endStopped(handler);
    return;
  }
  auto buffer = std::make_shared<DataBuffer>();
  auto self = shared_from_this();
  connection_.asyncRecvPacket(
      boost::asio::buffer(buffer->bytes),
      [self, buffer, handler](const boost::system::error_code& e, size_t bytes) {
        self->handleReadHandshake(e, bytes, buffer, handler);
      });
}

void FallbackConnectionTCP::handleReadHandshake(const boost::system::error_code& error,
                                                size_t bytes, std::shared_ptr<DataBuffer> buffer,
                                                const Handler& handler) {
  if (error) {
    TLOG_TRACE << name_ << " ERROR reading handshake" << error.value() << ": " << error.message();
    stopOnError();
    handler(error);
    return;
  }
  buffer->received = bytes;
  IBuffer reader(buffer->bytes.data(), bytes);
  Packet answer(reader, Endpoint());
  // A header that did not decode gives no length to trust.
  if (!answer.isHeaderValid() || bytes != answer.lengthFromHeader()) {
    stopOnError();
    handler(trelkError(TrelkErrc::kBufferTooSmall));
    return;
  }
  if (!FallbackConnectionBase::verifyHandshake(reader, answer, name_, context_)) {
    stopOnError();
    handler(trelkError(TrelkErrc::kHandshakeFailed));
    return;
  }
  if (!advance(FB_HANDSHAKE, FB_DATA, handler)) return;
  TLOG_TRACE << name_ << " Handshake verified. starting DATA phase.";
  handler(trelkError(TrelkErrc::kSuccess));
}

void FallbackConnectionTCP::asyncSendPacket(const uint8_t* data, size_t length, Handler handler) {
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (sending_) {
      boost::asio::post(io_->getIoService(), [handler] { handler(trelkError(TrelkErrc::kAlreadySending)); });
      return;
    }
    sending_ = true;
  }
  auto self = shared_from_this();
  connection_.asyncSendPacket(boost::asio::buffer(data, length),
                              [self, handler](const boost::system::error_code& error) {
                                self->packetSent(error, handler);
                              });
}

void FallbackConnectionTCP::packetSent(const boost::system::error_code& error,
                                       const Handler& handler) {
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sending_ = false;
  }
  if (error) {
    stopOnError();
    TLOG_DEBUG << name_ << " write(): " << error.value() << ": " << error.message();
  }
  handler(error);
}

void FallbackConnectionTCP::asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) {
  // The packet connection's completion refers to this object: it stays alive until then.
  auto self = shared_from_this();
  connection_.asyncRecvPacket(boost::asio::buffer(buffer, size),
                              [self, handler](const boost::system::error_code& error,
                                              size_t bytes) { handler(error, bytes); });
}

bool FallbackConnectionTCP::stop() {
  stopOnError();
  return true;
}

void FallbackConnectionTCP::stopOnError() {
  FallbackConnectionManager::Ptr manager = manager_.lock();
  if (manager) {
    manager->close(shared_from_this());
  } else if (!closedAlone_.exchange(true)) {
    (void)close();
  }
}

bool FallbackConnectionTCP::close() {
  TLOG_DEBUG << name_ << " close() " << local_.toString();
  connection_.close();
  (void)state_.enter(FB_CLOSED);  // already closed: the socket is closed again, and reported
  const ConnectionStats stats = getConnectionStats();
  TLOG_INFO << name_ << " FB CLOSED: sent=" << stats.bytesSent
            << ", received=" << stats.bytesReceived << ", local=" << local_.toString()
            << ", remote=" << remote_.toString();
  return true;
}

}  // namespace trelk

#include "comm/framing/transceiver_udp.h"

#include <boost/asio/post.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/log_util.h"
#include "comm/packet/packet.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {

TransceiverUDP::TransceiverUDP(Key, const std::string& name, bool tagSupported, Endpoint peer)
    : Transceiver(name, tagSupported),
      tracker_("trelk::TransceiverUDP"),
      socket_(std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance())),
      peer_(peer) {
  socket_->open_ipv4(openError_);
  if (!openError_) socket_->bind_port(0, openError_);
  if (openError_) TLOG_ERROR << "Failed to open udp socket.";
}

std::shared_ptr<TransceiverUDP> TransceiverUDP::create(const std::string& name, bool tagSupported, Endpoint peer) {
  return owned(std::make_shared<TransceiverUDP>(Key(), name, tagSupported, peer));
}

TransceiverUDP::~TransceiverUDP() = default;

TransceiverUDP::connect_t TransceiverUDP::connType() const {
  return static_cast<connect_t>(FramingCodes::CONNECT_UDP_P2P + local_);
}

bool TransceiverUDP::isOpenConn() const { return socket_ && socket_->is_open(); }
bool TransceiverUDP::isClosedConn() const { return !isOpenConn(); }

int TransceiverUDP::keepAliveInterval() const { return Configuration::instance->microKeepAliveInterval(false); }
int TransceiverUDP::keepAliveTimeOut() const { return Configuration::instance->microKeepAliveTimeOut(false); }

std::shared_ptr<RendezvousStats> TransceiverUDP::rendezvousStats() { return rendezvousStats_; }

TransceiverUDP::Endpoint TransceiverUDP::toIpv4(const Endpoint& e) {
  const boost::asio::ip::address a = e.address();
  if (!a.is_v6()) return e;
  const boost::asio::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return Endpoint(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), e.port());
  const auto b = v6.to_bytes();
  bool compatible = true;
  for (int i = 0; i < 12; ++i) compatible = compatible && b[static_cast<size_t>(i)] == 0;
  const bool unspecifiedOrLoop = compatible && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1;
  if (compatible && !unspecifiedOrLoop) {
    const boost::asio::ip::address_v4::bytes_type four{{b[12], b[13], b[14], b[15]}};
    return Endpoint(boost::asio::ip::address_v4(four), e.port());
  }
  return e;
}

TransceiverUDP::Endpoint TransceiverUDP::localEndpoint() const {
  boost::system::error_code ec;
  const Endpoint e = socket_->local_endpoint(ec);
  return ec ? Endpoint() : e;
}

TransceiverUDP::Endpoint TransceiverUDP::peerEndpoint() const {
  std::lock_guard<std::mutex> lock(endpointMutex_);
  return peer_;
}

void TransceiverUDP::asyncConnect(ConnectHandler handler) {
  {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    peer_ = toIpv4(peer_);
  }
  boost::system::error_code result(0, TrelkErrorCategoryContainer::category());
  // A socket that never opened cannot carry anything: say so rather than report success.
  if (openError_) {
    result = openError_;
  } else if (state_ != CLOSED) {
    state_ = CONNECTED;
  }
  boost::asio::post(TrelkIoServiceSingleton::instance(), [handler, result]() { handler(result); });
}

int TransceiverUDP::trSendPacket(std::shared_ptr<Packet> packet) {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return 2;
  }
  OBufferOwner* out = packet ? packet->getOBuffer() : nullptr;
  if (!out) return 1;
  const Endpoint peer = peerEndpoint();
  LogUtil::logSender(localEndpoint().port(), peer, out->start(), out->used());
  std::shared_ptr<TransceiverUDP> self = shared_from_this();
  socket_->async_send_to(boost::asio::buffer(out->start(), out->used()), peer,
                         [self, packet](const boost::system::error_code&, size_t) {});
  return 0;
}

void TransceiverUDP::asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) {
  std::lock_guard<std::mutex> lock(closeMutex_);
  if (closed_) {
    boost::asio::post(TrelkIoServiceSingleton::instance(),
                      [handler]() { handler(udp::socket::stoppedError(), 0); });
    return;
  }
  startReceive(buffer, size, std::move(handler));
}

void TransceiverUDP::startReceive(uint8_t* buffer, size_t size, RecvHandler handler) {
  std::shared_ptr<TransceiverUDP> self = shared_from_this();
  socket_->async_receive_from(
      boost::asio::buffer(buffer, size), sender_,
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
            boost::asio::post(TrelkIoServiceSingleton::instance(),
                              [handler]() { handler(udp::socket::stoppedError(), 0); });
            return;
          }
        }
        handler(ec, bytes);
      });
}

void TransceiverUDP::trClose() {
  {
    std::lock_guard<std::mutex> lock(closeMutex_);
    if (closed_) return;
    closed_ = true;
  }
  if (state_.exchange(CLOSED) != CLOSED) {
    TLOG_INFO << "TransceiverUDP dtor closing UDP socket";
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    socket_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_->close(ignored);
  }
}

}  // namespace trelk

#include "comm/local_connection/local_udp_exchange.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"
#include "comm/local_connection/lc_packet_util.h"
#include "util/trelk_io_service.h"

namespace trelk {

LocalUdpExchange::LocalUdpExchange(const boost::asio::ip::udp::endpoint& device,
                                   std::shared_ptr<Clock> clock)
    : strand_(boost::asio::make_strand(TrelkIoServiceSingleton::instance())),
      socket_(std::make_shared<udp::socket>(TrelkIoServiceSingleton::instance())),
      timer_((clock ? clock : realClock())->makeTimer()),
      device_(device),
      sender_(boost::asio::ip::address_v4::any(), 0) {}

LocalUdpExchange::~LocalUdpExchange() = default;

void LocalUdpExchange::open() {
  boost::system::error_code ec;
  socket_->open(ec);
  if (ec) {
    TLOG_ERROR << "Cannot open the local connection's socket: " << ec.message();
    return;
  }
  socket_->bind_port(0, ec);
  if (ec) TLOG_WARN << "Cannot bind the local connection's socket: " << ec.message();
}

void LocalUdpExchange::send(std::shared_ptr<std::vector<uint8_t>> bytes, done_t done) {
  const boost::asio::const_buffer view(bytes->data(), bytes->size());
  socket_->async_send_to(view, device_,
                         boost::asio::bind_executor(strand_, [bytes, done = std::move(done)](
                                                                 const boost::system::error_code& ec, size_t) {
                           done(ec);
                         }));
}

bool LocalUdpExchange::sendPacket(Packet& packet, const boost::shared_ptr<CryptoContext>& context, done_t done) {
  std::shared_ptr<std::vector<uint8_t>> bytes = LCPacketUtil::encode(packet, context);
  if (!bytes) {
    TLOG_ERROR << "Cannot encode " << packet.getDesc();
    return false;
  }
  send(std::move(bytes), std::move(done));
  return true;
}

void LocalUdpExchange::receive(received_t handler) {
  socket_->async_receive_from(
      boost::asio::buffer(buffer_), sender_,
      boost::asio::bind_executor(strand_, [this, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                              size_t n) mutable {
        if (ec) {
          handler(ec, gsl::span<uint8_t>());
          return;
        }
        if (!LCPacketUtil::isFromDevice(sender_, device_)) {
          TLOG_DEBUG << "Datagram from " << sender_ << " ignored, the device is " << device_;
          receive(std::move(handler));
          return;
        }
        handler(ec, gsl::span<uint8_t>(buffer_.data(), n));
      }));
}

void LocalUdpExchange::wait(std::chrono::milliseconds after, done_t handler) {
  timer_->expireAfter(after);
  strand_t strand = strand_;
  timer_->wait([strand, handler = std::move(handler)]() mutable {
    boost::asio::post(strand,
                      [handler = std::move(handler)] { handler(boost::system::error_code()); });
  });
}

void LocalUdpExchange::cancelTimer() { timer_->cancel(); }

void LocalUdpExchange::cancel() {
  timer_->cancel();
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

}  // namespace trelk

#include "util/stun/stun_utils.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>

#include "base/log.h"

namespace trelk {
namespace stun {

using boost::asio::ip::udp;

void StunUtils::asyncSendStunRequest(trelk::udp::socket& socket, udp::endpoint destination, StunMessage& message,
                                     SendHandler handler) {
  if (!handler) {
    TLOG_ERROR << "STUN send refused: empty completion handler";
    return;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>(message.encode());
  socket.async_send_to(boost::asio::buffer(*bytes), destination,
                       [bytes, handler = std::move(handler)](const boost::system::error_code& ec, size_t) {
                         stunMessageSent(ec, bytes, handler);
                       });
}

void StunUtils::stunMessageSent(const boost::system::error_code& ec, const std::shared_ptr<std::vector<uint8_t>>&,
                                const SendHandler& handler) {
  handler(ec);
}

void StunUtils::recvStunPacket(trelk::udp::socket& socket, ResponseHandler handler) {
  if (!handler) {
    TLOG_ERROR << "STUN receive refused: empty response handler";
    return;
  }
  auto packet = std::make_shared<StunPacket>();
  socket.async_receive_from(boost::asio::buffer(packet->buffer), packet->sender,
                            [packet, handler = std::move(handler)](const boost::system::error_code& ec, size_t n) {
                              stunPacketReceiver(ec, n, packet, handler);
                            });
}

void StunUtils::stunPacketReceiver(const boost::system::error_code& ec, size_t length,
                                   const std::shared_ptr<StunPacket>& packet, const ResponseHandler& handler) {
  if (ec) {
    TLOG_TRACE << "Failed to received stun packet" << ec.message();
    handler(ec, boost::none);
    return;
  }
  TLOG_TRACE << "received stun packet length: " << length;
  StunMessage message;
  (void)message.decode(packet->buffer.data(), std::min(length, packet->buffer.size()));  // always true
  handler(ec, StunAnswer(packet->sender, std::move(message)));
}

boost::optional<udp::endpoint> StunUtils::getMappedAddress(const StunMessage& message) {
  const boost::optional<StunAttribute> a = message.findAttribute(attr::MAPPED_ADDRESS);
  if (!a) return boost::none;
  return StunAttributeAddress::parse(*a);
}

boost::optional<udp::endpoint> StunUtils::getXorMappedAddress(const StunMessage& message) {
  const boost::optional<StunAttribute> a = message.findAttribute(attr::XOR_MAPPED_ADDRESS);
  if (!a) return boost::none;
  return StunAttributeXorAddress::parse(*a, message);
}

boost::optional<udp::endpoint> StunUtils::getChangedAddress(const StunMessage& message) {
  boost::optional<StunAttribute> a = message.findAttribute(attr::CHANGED_ADDRESS);
  if (!a) a = message.findAttribute(attr::OTHER_ADDRESS);
  if (!a) return boost::none;
  return StunAttributeAddress::parse(*a);
}

}  // namespace stun
}  // namespace trelk

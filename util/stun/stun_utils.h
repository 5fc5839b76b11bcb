#pragma once
// Stateless glue between the STUN socket and the UDP socket wrapper: one send of an encoded
// message, one receive decoded as a message, and the readers of an answer's addresses.
//
// Completions run on the io service the UDP socket was made on. An empty handler is refused when
// the operation is started (error log, nothing sent or received): called later on an io worker
// it would end the host process.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "framework/net/udp_socket.h"
#include "util/stun/stun_message.h"
#include "util/stun/stun_response_handler.h"

namespace trelk {
namespace stun {

// The receive buffer of one datagram; a fresh one per receive, shared by the pending receive and
// its completion so that it outlives a cancelled socket's operation.
struct StunPacket {
  static constexpr size_t kSize = 1500;
  std::array<uint8_t, kSize> buffer{};  // a longer datagram is cut here
  boost::asio::ip::udp::endpoint sender{boost::asio::ip::address_v4::any(), 0};
};

class StunUtils {
 public:
  using SendHandler = std::function<void(const boost::system::error_code&)>;

  // Encodes `message` and sends it to `destination`; `handler` gets the send's error code.
  static void asyncSendStunRequest(trelk::udp::socket& socket, boost::asio::ip::udp::endpoint destination,
                                   StunMessage& message, SendHandler handler);
  // Receives one datagram into a fresh StunPacket; completes through stunPacketReceiver.
  static void recvStunPacket(trelk::udp::socket& socket, ResponseHandler handler);
  // A receive error goes to `handler` without a message; otherwise the `length` bytes received
  // are decoded (always successfully) and passed on with their sender.
  static void stunPacketReceiver(const boost::system::error_code& ec, size_t length,
                                 const std::shared_ptr<StunPacket>& packet, const ResponseHandler& handler);

  // The first MAPPED-ADDRESS.
  static boost::optional<boost::asio::ip::udp::endpoint> getMappedAddress(const StunMessage& message);
  // The first XOR-MAPPED-ADDRESS, keyed by `message`.
  static boost::optional<boost::asio::ip::udp::endpoint> getXorMappedAddress(const StunMessage& message);
  // The first CHANGED-ADDRESS; only when there is none at all, the first OTHER-ADDRESS. A
  // CHANGED-ADDRESS that does not parse gives nothing, whatever follows.
  static boost::optional<boost::asio::ip::udp::endpoint> getChangedAddress(const StunMessage& message);

 private:
  static void stunMessageSent(const boost::system::error_code& ec, const std::shared_ptr<std::vector<uint8_t>>& bytes,
                              const SendHandler& handler);
};

}  // namespace stun
}  // namespace trelk

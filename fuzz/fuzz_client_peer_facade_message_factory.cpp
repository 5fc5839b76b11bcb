// Datagrams on the client peer's channels turned into framework messages: only decodable
// handshake answers and device connects make one, each addressed by its client part, carrying
// exactly the bytes received.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "app/clientpeer/client_peer_facade_message_factory.h"
#include "app/clientpeer/client_peer_facade_messages.h"
#include "comm/packet/header.h"
#include "support/configuration_access.h"
#include "util/buffer.h"

namespace {

// Some payload decoders read configuration keys; there is no configuration file here.
struct Located {
  Located() { trelk::test::ConfigurationAccess::markLocated(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Located located;
  // A private copy, so that a read past the datagram is an overflow of its own allocation.
  const std::vector<uint8_t> datagram(data, data + size);
  static ClientPeerFacadeMessageFactory factory;
  const trelk::Endpoint sender(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 40000));
  const boost::shared_ptr<Message> message = factory.createMessage(datagram.data(), datagram.size(), sender);

  trelk::IBuffer in(datagram);
  trelk::Header header;
  const bool decodes = header.decode(in);
  const uint8_t type = decodes ? header.type() : 0;
  const bool wanted = size >= ClientPeerFacadeMessageFactory::MIN_DATAGRAM && decodes &&
                      (type == trelk::Header::CP_REQ_SP || type == trelk::Header::CP_CONN_SP ||
                       type == trelk::Header::U_CONNECT);
  if (static_cast<bool>(message) != wanted) __builtin_trap();
  if (!message) return 0;
  if (message->getAutomataId().id1() != header.tsi().cp || message->getAutomataId().id2() != 0) __builtin_trap();
  if (!message->getZink().isEmpty()) __builtin_trap();

  if (type == trelk::Header::U_CONNECT) {
    const auto device = boost::dynamic_pointer_cast<LocalMicroConnectPacket>(message);
    if (!device || device->getAutomataId().type() != 'm' || device->bytes != datagram) __builtin_trap();
    return 0;
  }
  const auto answer = boost::dynamic_pointer_cast<PacketMessage>(message);
  if (!answer || !answer->packet || answer->getAutomataId().type() != 'c') __builtin_trap();
  const bool rightClass = type == trelk::Header::CP_REQ_SP
                              ? static_cast<bool>(boost::dynamic_pointer_cast<CpReqSpResponse>(message))
                              : static_cast<bool>(boost::dynamic_pointer_cast<CpConnSpResponse>(message));
  if (!rightClass) __builtin_trap();
  const trelk::Packet& packet = *answer->packet;
  if (!packet.isHeaderValid() || !(packet.endpoint() == sender)) __builtin_trap();
  if (packet.getIBufLen() != size || std::memcmp(packet.getIBufPtr(), datagram.data(), size) != 0) __builtin_trap();
  // The handshake context reads the payloads later; whatever they hold, that must not crash.
  (void)answer->packet->readPayloads();
  return 0;
}

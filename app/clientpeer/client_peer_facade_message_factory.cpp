#include "app/clientpeer/client_peer_facade_message_factory.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gsl/span>

#include "app/clientpeer/client_peer_facade_messages.h"
#include "comm/packet/header.h"
#include "comm/packet/packet.h"

ClientPeerFacadeMessageFactory::~ClientPeerFacadeMessageFactory() = default;

boost::shared_ptr<Message> ClientPeerFacadeMessageFactory::createMessage(const unsigned char* bytes, size_t length,
                                                                         trelk::Endpoint sender) {
  if (bytes == nullptr || length < MIN_DATAGRAM) return nullptr;
  // The packet takes its own copy; the span only names the caller's bytes for the constructor.
  auto packet = std::make_shared<trelk::Packet>(gsl::span<uint8_t>(const_cast<unsigned char*>(bytes), length),
                                                std::move(sender));
  // A header that failed to decode may still hold the type it read before failing.
  if (!packet->isHeaderValid()) return nullptr;
  switch (packet->type()) {
    case trelk::Header::U_CONNECT:
      return LocalMicroConnectPacket::create(AutomataId(clientpeer_actor::LOCAL_MICRO, packet->tsiCP(), 0),
                                             std::vector<unsigned char>(bytes, bytes + length));
    case trelk::Header::CP_REQ_SP:
      return boost::make_shared<CpReqSpResponse>(packet);
    case trelk::Header::CP_CONN_SP:
      return boost::make_shared<CpConnSpResponse>(packet);
    default:
      return nullptr;
  }
}

#include "app/clientpeer/client_peer_facade_messages.h"

#include <utility>

#include <boost/make_shared.hpp>

PacketMessage::PacketMessage(const AutomataId& destination, std::shared_ptr<trelk::Packet> p)
    : Message(destination, AutomataId()), packet(std::move(p)) {}
PacketMessage::~PacketMessage() = default;

CpReqSpResponse::CpReqSpResponse(std::shared_ptr<trelk::Packet>& p)
    : PacketMessage(AutomataId(clientpeer_actor::REMOTE_CONNECT, p->tsiCP(), 0), p) {}
CpReqSpResponse::~CpReqSpResponse() = default;

CpConnSpResponse::CpConnSpResponse(std::shared_ptr<trelk::Packet>& p)
    : PacketMessage(AutomataId(clientpeer_actor::REMOTE_CONNECT, p->tsiCP(), 0), p) {}
CpConnSpResponse::~CpConnSpResponse() = default;

boost::shared_ptr<LocalMicroConnectPacket> LocalMicroConnectPacket::create(const AutomataId& destination,
                                                                           std::vector<unsigned char> bytes) {
  return boost::make_shared<LocalMicroConnectPacket>(destination, std::move(bytes));
}
LocalMicroConnectPacket::LocalMicroConnectPacket(const AutomataId& destination, std::vector<unsigned char> b)
    : Message(destination, AutomataId()), bytes(std::move(b)) {}
LocalMicroConnectPacket::~LocalMicroConnectPacket() = default;

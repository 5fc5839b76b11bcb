#pragma once
// The framework messages that the client peer's datagram factory makes from received packets.
// Every one has the empty redirect id: a message for an actor that no longer exists is dropped.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "comm/packet/packet.h"
#include "framework/message.h"

// A received packet for one actor; the packet keeps its sender endpoint.
class PacketMessage : public Message {
 public:
  PacketMessage(const AutomataId& destination, std::shared_ptr<trelk::Packet> packet);
  ~PacketMessage() override;

  const std::shared_ptr<trelk::Packet> packet;
};

// A CP_REQ_SP answer, for the remote connect actor ('c', the packet's client part, 0).
class CpReqSpResponse : public PacketMessage {
 public:
  explicit CpReqSpResponse(std::shared_ptr<trelk::Packet>& packet);
  ~CpReqSpResponse() override;
};

// A CP_CONN_SP answer, for the remote connect actor ('c', the packet's client part, 0).
class CpConnSpResponse : public PacketMessage {
 public:
  explicit CpConnSpResponse(std::shared_ptr<trelk::Packet>& packet);
  ~CpConnSpResponse() override;
};

// The raw bytes of a device's U_CONNECT datagram.
class LocalMicroConnectPacket : public Message {
 public:
  static boost::shared_ptr<LocalMicroConnectPacket> create(const AutomataId& destination, std::vector<unsigned char> bytes);
  LocalMicroConnectPacket(const AutomataId& destination, std::vector<unsigned char> bytes);
  ~LocalMicroConnectPacket() override;

  const std::vector<unsigned char> bytes;
};

// The actor types these messages address.
namespace clientpeer_actor {
constexpr uint32_t REMOTE_CONNECT = 'c';
constexpr uint32_t LOCAL_MICRO = 'm';
}  // namespace clientpeer_actor

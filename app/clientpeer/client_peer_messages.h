#pragma once
// The messages between the client peer's root actor, its connect-base actors and their remote
// and local attempts. Each has the empty redirect id: a message for an actor that is gone is
// dropped.
#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "comm/framing/connection_data.h"
#include "comm/local_connection/local_connection_types.h"
#include "framework/message.h"

namespace trelk {
class CryptoHelper;
class FacadeContext;
namespace stun {
class StunClient;
}
}  // namespace trelk

// The actor types of a client peer.
namespace clientpeer_actor {
constexpr uint32_t ROOT = 'C';
constexpr uint32_t CONNECT_BASE = 'n';
}  // namespace clientpeer_actor

// The verdict of one connect, for the root ('C', 0, 0).
class CpConnectEnded : public Message {
 public:
  static boost::shared_ptr<CpConnectEnded> create(const AutomataId& destination, uint32_t connectId,
                                                  trelk::ConnectionData::connect_t result);
  CpConnectEnded(const AutomataId& destination, uint32_t connectId, trelk::ConnectionData::connect_t result);
  ~CpConnectEnded() override;
  std::string toString() const override;

  const uint32_t connectId;
  const trelk::ConnectionData::connect_t result;
};

// Ends a running connect: for a connect-base actor ('n', id, 0) or a remote actor ('c', id, 0).
class CpAbortConnect : public Message {
 public:
  static boost::shared_ptr<CpAbortConnect> create(const AutomataId& destination);
  explicit CpAbortConnect(const AutomataId& destination);
  ~CpAbortConnect() override;
  std::string toString() const override;
};

// The time limit of a connect-base actor has passed.
class CpConnectTimeout : public Message {
 public:
  static boost::shared_ptr<CpConnectTimeout> create(const AutomataId& destination);
  explicit CpConnectTimeout(const AutomataId& destination);
  ~CpConnectTimeout() override;
  std::string toString() const override;
};

// The one result of the local attempt, as a copy of its own.
class CpLocalConnectEnded : public Message {
 public:
  static boost::shared_ptr<CpLocalConnectEnded> create(const AutomataId& destination,
                                                       trelk::LocalConnectionResult result);
  CpLocalConnectEnded(const AutomataId& destination, trelk::LocalConnectionResult result);
  ~CpLocalConnectEnded() override;
  std::string toString() const override;

  const trelk::LocalConnectionResult result;
};

// The one result of the remote attempt, for the connect-base actor ('n', id, 0). The sender
// fills the fields before it sends; all are empty at creation.
class CpRemoteConnectEnded : public Message {
 public:
  static boost::shared_ptr<CpRemoteConnectEnded> create(const AutomataId& destination);
  explicit CpRemoteConnectEnded(const AutomataId& destination);
  ~CpRemoteConnectEnded() override;
  std::string toString() const override;

  // The handshake context; a success has it in CONNECTED_TO_SP.
  boost::shared_ptr<trelk::FacadeContext> context;
  trelk::ConnectionData::Fallbacks fallbackConnections;
  std::shared_ptr<trelk::CryptoHelper> cryptoHelper;
  // 0 success, else an event code.
  int status = 0;
  // The NAT analysis of the attempt; its mapping socket serves the direct UDP path.
  std::shared_ptr<trelk::stun::StunClient> stunClient;
};

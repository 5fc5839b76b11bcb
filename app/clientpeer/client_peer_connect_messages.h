#pragma once
// The messages of the remote connect actor ('c', connect id, 0) to itself and to its channels:
// a handshake request as sent on a channel, the timer of one retransmission chain, and the end
// of the wait for the NAT analysis.
#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade_message.h"
#include "comm/handshake/retransmission.h"
#include "framework/message.h"
#include "framework/network_channel.h"

namespace trelk {
class FacadeContext;
}

// A handshake facade sent on a channel; never dispatched to an actor.
class FacadeMessageImpl : public trelk::FacadeMessage {
 public:
  static boost::shared_ptr<FacadeMessageImpl> create(const boost::shared_ptr<trelk::Facade>& facade,
                                                     const AutomataId& destination);
  FacadeMessageImpl(const boost::shared_ptr<trelk::Facade>& facade, const AutomataId& destination);
  ~FacadeMessageImpl() override;
};

// One retransmission chain: the request as sent, the channel it went out on and a schedule of its
// own, copied from the context's when the chain starts (count 0, current interval the initial).
class CpRetransmitMessage : public Message, public trelk::Retransmission {
 public:
  static boost::shared_ptr<CpRetransmitMessage> create(const AutomataId& destination,
                                                       const boost::shared_ptr<trelk::FacadeMessage>& facadeMessage,
                                                       const trelk::FacadeContext& context,
                                                       const boost::shared_ptr<NetworkChannel>& channel);
  CpRetransmitMessage(const AutomataId& destination, const boost::shared_ptr<trelk::FacadeMessage>& facadeMessage,
                      const trelk::FacadeContext& context, const boost::shared_ptr<NetworkChannel>& channel);
  ~CpRetransmitMessage() override;
  std::string toString() const override;

  const boost::shared_ptr<trelk::FacadeMessage> facadeMessage;
  const boost::shared_ptr<NetworkChannel> channel;
};

// The wait for the NAT analysis is over: it ends with what it has.
class CpStunTimeoutMessage : public Message {
 public:
  static boost::shared_ptr<CpStunTimeoutMessage> create(const AutomataId& destination);
  explicit CpStunTimeoutMessage(const AutomataId& destination);
  ~CpStunTimeoutMessage() override;
  std::string toString() const override;
};

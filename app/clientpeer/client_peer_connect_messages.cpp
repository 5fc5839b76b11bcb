#include "app/clientpeer/client_peer_connect_messages.h"

#include <boost/make_shared.hpp>

#include "comm/handshake/facade_context.h"

boost::shared_ptr<FacadeMessageImpl> FacadeMessageImpl::create(const boost::shared_ptr<trelk::Facade>& facade,
                                                               const AutomataId& destination) {
  return boost::make_shared<FacadeMessageImpl>(facade, destination);
}
FacadeMessageImpl::FacadeMessageImpl(const boost::shared_ptr<trelk::Facade>& facade, const AutomataId& destination)
    : FacadeMessage(facade, destination) {}
FacadeMessageImpl::~FacadeMessageImpl() = default;

boost::shared_ptr<CpRetransmitMessage> CpRetransmitMessage::create(
    const AutomataId& destination, const boost::shared_ptr<trelk::FacadeMessage>& facadeMessage,
    const trelk::FacadeContext& context, const boost::shared_ptr<NetworkChannel>& channel) {
  return boost::make_shared<CpRetransmitMessage>(destination, facadeMessage, context, channel);
}
CpRetransmitMessage::CpRetransmitMessage(const AutomataId& destination,
                                         const boost::shared_ptr<trelk::FacadeMessage>& m,
                                         const trelk::FacadeContext& context,
                                         const boost::shared_ptr<NetworkChannel>& c)
    : Message(destination, AutomataId()),
      Retransmission(context.doublingLimit, context.initialInterval, context.maxCount),
      facadeMessage(m),
      channel(c) {
  (void)resetRetransmit();
}
CpRetransmitMessage::~CpRetransmitMessage() = default;
std::string CpRetransmitMessage::toString() const {
  return "CpRetransmitMessage " + getAutomataId().toString() + " count " + std::to_string(count);
}

boost::shared_ptr<CpStunTimeoutMessage> CpStunTimeoutMessage::create(const AutomataId& destination) {
  return boost::make_shared<CpStunTimeoutMessage>(destination);
}
CpStunTimeoutMessage::CpStunTimeoutMessage(const AutomataId& destination) : Message(destination, AutomataId()) {}
CpStunTimeoutMessage::~CpStunTimeoutMessage() = default;
std::string CpStunTimeoutMessage::toString() const { return "CpStunTimeoutMessage " + getAutomataId().toString(); }

#pragma once
// A handshake facade as a framework message for the channel that sends it: the bytes sent are a
// copy of the facade's encoded packet, so every sending of one facade repeats the same bytes.
#include <iosfwd>
#include <string>

#include <boost/shared_array.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/handshake/facade.h"
#include "framework/automata_id.h"
#include "framework/message.h"
#include "framework/serializable_message.h"
#include "util/trelkendpoint.h"

namespace trelk {

class FacadeMessage : public Message, public SerializableMessage {
 public:
  // Empty redirect id and endpoint.
  FacadeMessage(const boost::shared_ptr<Facade>& facade, const AutomataId& destination);
  ~FacadeMessage() override;

  std::string toString() const override;
  virtual Endpoint getEndpoint() const { return endpoint_; }
  virtual void setEndpoint(const Endpoint& endpoint) { endpoint_ = endpoint; }
  // The size of the facade's encoded packet; -1, after an error line, when there is none.
  int messageBufferSize() const override;
  // A new copy of the encoded packet; empty, after an error line, when there is none.
  boost::shared_array<unsigned char> toBuffer() const override;
  // The packet's one-line header, or the "<no facade yet>" text.
  virtual std::ostream& printCompact(std::ostream& os) const;

  void setFacade(const boost::shared_ptr<Facade>& facade) { facade_ = facade; }
  boost::shared_ptr<Facade>& getFacade() { return facade_; }

 private:
  std::string noFacadeText() const;
  std::shared_ptr<OBufferOwner> encoded() const;

  boost::shared_ptr<Facade> facade_;
  Endpoint endpoint_;
};

}  // namespace trelk

#include "comm/handshake/facade_message.h"

#include <cstring>
#include <new>
#include <ostream>
#include <sstream>

#include "base/log.h"

TRELK_LOG_REGISTER(FACADE)

namespace trelk {

FacadeMessage::FacadeMessage(const boost::shared_ptr<Facade>& facade, const AutomataId& destination)
    : Message(destination, AutomataId()), facade_(facade) {}

FacadeMessage::~FacadeMessage() = default;

std::string FacadeMessage::noFacadeText() const {
  std::ostringstream os;
  os << "<no facade yet> id=" << getAutomataId() << " zink=" << getZink();
  return os.str();
}

std::string FacadeMessage::toString() const {
  if (!facade_) return noFacadeText();
  std::ostringstream os;
  facade_->print(os);
  return os.str();
}

std::shared_ptr<OBufferOwner> FacadeMessage::encoded() const {
  std::shared_ptr<OBufferOwner> buffer = facade_ ? facade_->getTransmitBuffer() : nullptr;
  if (!buffer) TLOG_ERROR << "Could not get buffer from facade";
  return buffer;
}

int FacadeMessage::messageBufferSize() const {
  std::shared_ptr<OBufferOwner> buffer = encoded();
  return buffer ? static_cast<int>(buffer->size()) : -1;
}

boost::shared_array<unsigned char> FacadeMessage::toBuffer() const {
  std::shared_ptr<OBufferOwner> buffer = encoded();
  if (!buffer) return boost::shared_array<unsigned char>();
  boost::shared_array<unsigned char> copy(new (std::nothrow) unsigned char[buffer->size()]);
  if (!copy) {
    TLOG_ERROR << "could not allocate buffer.";
    return copy;
  }
  std::memcpy(copy.get(), buffer->start(), buffer->size());
  return copy;
}

std::ostream& FacadeMessage::printCompact(std::ostream& os) const {
  if (!facade_ || !facade_->packet) return os << noFacadeText();
  return os << PacketHdrPH(*facade_->packet, false);
}

}  // namespace trelk

/*
 * Converts between framework messages and the raw bytes a channel carries. Outgoing, a message is
 * cast, measured and serialised, and each failure becomes an error line and a false result instead
 * of an exception. Incoming, the factory builds a message from the bytes, and the actor list
 * queues it.
 */
#include "framework/net/channel_messages.h"

#include <exception>

#include "base/log.h"
#include "framework/automata_list.h"
#include "framework/serializable_message.h"

namespace trelk {
namespace net {

bool serialiseForSending(const boost::shared_ptr<Message>& message, const char* channel,
                         boost::shared_array<unsigned char>& data, size_t& size) {
  if (!message) {
    TLOG_ERROR << channel << ": no message to send";
    return false;
  }
  const auto serializable = boost::dynamic_pointer_cast<SerializableMessage>(message);
  if (!serializable) {
    TLOG_ERROR << channel << ": message is not serialisable, not sent: " << describeMessage(*message);
    return false;
  }
  try {
    const int length = serializable->messageBufferSize();
    // Checked while still signed: a length of -1 cast to size_t would become a huge size.
    if (length <= 0) {
      TLOG_ERROR << channel << ": message has nothing to send (size " << length << "): " << describeMessage(*message);
      return false;
    }
    data = serializable->toBuffer();
    if (!data) {
      TLOG_ERROR << channel << ": message gave no buffer, not sent: " << describeMessage(*message);
      return false;
    }
    size = static_cast<size_t>(length);
    return true;
  } catch (const std::exception& e) {
    TLOG_ERROR << channel << ": message could not be serialised (" << e.what() << "): " << describeMessage(*message);
  } catch (...) {
    TLOG_ERROR << channel << ": message could not be serialised: " << describeMessage(*message);
  }
  // When toBuffer throws, the caller's array still holds whatever it held before, so it is emptied
  // here.
  data.reset();
  return false;
}

void deliverReceived(NetworkMessageFactory& factory, AutomataList& actorList, const unsigned char* data,
                     size_t size, const trelk::Endpoint& from, const char* channel) {
  boost::shared_ptr<Message> message;
  try {
    message = factory.createMessage(data, size, from);
  } catch (const std::exception& e) {
    TLOG_ERROR << channel << ": message factory failed on " << size << " bytes from " << from.toString() << ": "
               << e.what();
    return;
  } catch (...) {
    TLOG_ERROR << channel << ": message factory failed on " << size << " bytes from " << from.toString();
    return;
  }
  // Outside the try block, so an exception from sendMessage reaches the caller and is not logged
  // as a factory failure.
  if (message) actorList.sendMessage(message);
}

}  // namespace net
}  // namespace trelk

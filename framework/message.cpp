/*
 * Renders a message as log text from its destination and zink ids; describeMessage falls back to
 * the destination alone when toString throws.
 */
#include "framework/message.h"

std::string Message::toString() const {
  return "Message id=" + destination_.toString() + " zink=" + zink_.toString();
}

std::ostream& operator<<(std::ostream& os, const Message& message) { return os << message.toString(); }

std::string describeMessage(const Message& message) {
  try {
    return message.toString();
  } catch (...) {
    return "message for " + message.getAutomataId().toString() + " (no text)";
  }
}

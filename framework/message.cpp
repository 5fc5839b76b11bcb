#include "framework/message.h"

std::string Message::toString() const {
  return "Message id=" + destination_.toString() + " zink=" + zink_.toString();
}

std::ostream& operator<<(std::ostream& os, const Message& message) { return os << message.toString(); }

#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"

#include <ostream>

#include "base/log.h"
#include "comm/framing/framing_codes.h"
#include "util/buffer.h"
#include "util/trelk_events.h"

namespace trelk {

std::ostream& operator<<(std::ostream& os, ConnectionType type) {
  static const char* const kNames[] = {"P2P", "TCP", "HTTP", "LocalLegacy", "LocalConnection", "Framing", "Unknown"};
  const int value = static_cast<int>(type);
  if (value >= 0 && value <= UnknownConnection) os << kNames[value];
  return os;
}

bool UTrelkConnectionWrapperInterface::handleSendAndReceiveResult(int framingResult, const uint8_t* buffer,
                                                                  size_t& replyLength, int& error,
                                                                  int& deviceException) {
  error = Event::DATA_TRANSMISSION_PROBLEM;
  switch (framingResult) {
    case FramingCodes::SUCCESS:
      error = 0;
      TLOG_TRACE << "Framing send/recv successfully completed (received " << replyLength << " bytes)";
      return true;
    case FramingCodes::NOTIFICATION: {
      IBuffer in(buffer, buffer != nullptr ? replyLength : 0);
      uint32_t code = 0;
      if (!in.read(code)) {
        deviceException = -1;
        TLOG_WARN << "Device sent exception but it could not be read from buffer - considering this a "
                     "non-application problem";
        return false;
      }
      error = Event::UTRELK_APPLICATION_EXCEPTION;
      deviceException = static_cast<int>(code);
      TLOG_TRACE << "Device sent application exception " << deviceException;
      return false;
    }
    case FramingCodes::NONE_AVAIL:
      TLOG_ERROR << "Framing send/recv error: NONE_AVAIL";
      return false;
    case FramingCodes::RECV_FAIL:
      error = Event::QUERY_RESPONSE_RECV_FAILURE;
      TLOG_ERROR << "Framing send/recv error: RECV_FAIL";
      return false;
    case FramingCodes::SEND_FAIL:
      error = Event::QUERY_SEND_FAILURE;
      TLOG_ERROR << "Framing send/recv error: SEND_FAIL";
      return false;
    case FramingCodes::CLOSED:
      TLOG_ERROR << "Framing send/recv error: CLOSED";
      return false;
    case FramingCodes::ERR:
      TLOG_ERROR << "Framing send/recv error: ERR";
      return false;
    case FramingCodes::INV_OP:
      TLOG_ERROR << "Framing send/recv error: INV_OP";
      return false;
    default:  // SEND_BUSY and every unknown result
      TLOG_ERROR << "An error occurred when communicating with Trelk device, status = " << framingResult;
      return false;
  }
}

}  // namespace trelk

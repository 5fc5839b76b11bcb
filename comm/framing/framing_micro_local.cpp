#include "comm/framing/framing_micro_local.h"

#include <climits>

#include "base/log.h"
#include "util/buffer.h"

namespace trelk {

std::shared_ptr<FramingMicroLocal> FramingMicroLocal::create(const char* kind, const char* name,
                                                             std::shared_ptr<UTrelkConnection> connection) {
  return std::make_shared<FramingMicroLocal>(Key(), kind, name, std::move(connection));
}

FramingMicroLocal::FramingMicroLocal(Key, const char* kind, const char* name,
                                     std::shared_ptr<UTrelkConnection> connection)
    : Framing(kind, name, true), connection_(std::move(connection)) {}

std::shared_ptr<UTrelkConnection> FramingMicroLocal::connection() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_;
}

int FramingMicroLocal::framingState() const {
  const std::shared_ptr<UTrelkConnection> c = connection();
  return c && c->isOpen() ? 0 : 1;
}

Framing::result_t FramingMicroLocal::framingClose() {
  std::shared_ptr<UTrelkConnection> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c.swap(connection_);
  }
  if (c) {
    (void)c->close();
  } else {
    TLOG_WARN << "Trying to close already closed connection";
  }
  return CLOSED;
}

Framing::result_t FramingMicroLocal::send(const OBuffer&, uint16_t, bool, const Payloads&) { return INV_OP; }

Framing::result_t FramingMicroLocal::sendRecvBody(Buffer& buffer, uint16_t&, int msecWait, int msecXmit) {
  const std::shared_ptr<UTrelkConnection> c = connection();
  if (!c) {
    TLOG_TRACE << "sendRecvBody on a closed framing";
    return CLOSED;
  }
  const int size = buffer.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(buffer.size());
  int received = 0;
  const int r = c->dialogue(reinterpret_cast<char*>(buffer.start()), size, static_cast<int>(buffer.used()),
                            received, msecWait, msecXmit);
  TLOG_TRACE << "ucon_->dialogue() finished, res == " << r << ", rdLen == " << received;
  switch (r) {
    case UTrelkConnection::DLG_OK:
      if (buffer.goTo(buffer.start() + received)) return SUCCESS;
      TLOG_ERROR << "DLG_OK: buf.goForw() failed";
      break;
    case UTrelkConnection::DLG_DEVICE_ERROR:
      if (buffer.goTo(buffer.start() + received)) return NOTIFICATION;
      TLOG_ERROR << "DLG_DEVICE_ERROR: buf.goForw() failed";
      break;
    case UTrelkConnection::DLG_RECEIVE_FAILURE:
      TLOG_TRACE << "DLG_RECEIVE_FAILURE";
      break;
    case UTrelkConnection::DLG_SEND_FAILURE:
      return SEND_FAIL;
    default:
      TLOG_ERROR << "Unexpected result from dialogue(): " << r;
      break;
  }
  buffer.reset();
  TLOG_TRACE << "Returning RECV_FAIL";
  return RECV_FAIL;
}

}  // namespace trelk

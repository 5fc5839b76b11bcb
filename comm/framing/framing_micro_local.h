#pragma once
// The framing over a legacy LAN device's plain dialogue: its one working operation is the
// request/response exchange, so device requests run over such a device as over any other
// connection. Streams, tags and plain sends are not available on it.
#include <memory>
#include <mutex>

#include "comm/framing/framing.h"
#include "comm/framing/utrelk_connection.h"

namespace trelk {

class FramingMicroLocal : public Framing, public std::enable_shared_from_this<FramingMicroLocal> {
  struct Key {};

 public:
  // kind names the input queue, name the framing; the framing has the client role.
  static std::shared_ptr<FramingMicroLocal> create(const char* kind, const char* name,
                                                   std::shared_ptr<UTrelkConnection> connection);
  FramingMicroLocal(Key, const char* kind, const char* name, std::shared_ptr<UTrelkConnection> connection);

  connect_t framingType() const override { return CONNECT_LOCAL_LEGACY; }
  bool isTagSupported() const override { return false; }
  // 1 once the connection is closed or released.
  int framingState() const override;
  // Closes and releases the connection; CLOSED every time.
  result_t framingClose() override;
  // INV_OP: the dialogue carries only request/response exchanges.
  result_t send(const OBuffer& data, uint16_t tag, bool internal, const Payloads& payloads) override;
  using Framing::send;
  // SUCCESS or NOTIFICATION (the device's error data) with the reply in buffer, RECV_FAIL with
  // the position back at the start, SEND_FAIL when the request could not go out, CLOSED after
  // framingClose. The tag is neither read nor written.
  result_t sendRecvBody(Buffer& buffer, uint16_t& tag, int msecWait, int msecXmit) override;

 private:
  std::shared_ptr<UTrelkConnection> connection() const;

  mutable std::mutex mutex_;  // the connection pointer
  std::shared_ptr<UTrelkConnection> connection_;
};

}  // namespace trelk

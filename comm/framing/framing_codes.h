#pragma once
// The result and carrier codes of a framing. The framing interface derives from this holder, so
// the codes read as Framing::result_t and Framing::connect_t; carriers below the framing use
// them without depending on the framing itself.
namespace trelk {

struct FramingCodes {
  enum result_t : int {
    SUCCESS = 0,
    NOTIFICATION = 1,  // a notification from the device ended an exchange
    NONE_AVAIL = 2,
    RECV_FAIL = 3,
    SEND_BUSY = 4,
    SEND_FAIL = 5,
    CLOSED = 6,
    ERR = 7,
    INV_OP = 8,
  };
  enum connect_t : int {
    CONNECT_RELAY = 1,
    CONNECT_LOCAL_LEGACY = 2,
    CONNECT_UDP_P2P = 4,
    CONNECT_UDP_LAN = 5,
    CONNECT_RELAY_MICRO_TCP = 6,
    CONNECT_NONE = 7,
  };
};

}  // namespace trelk

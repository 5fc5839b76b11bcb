#include "comm/framing/keep_alive_core.h"

#include <algorithm>

namespace trelk {

bool KeepAliveCore::sensibleValues(uint32_t interval, uint32_t timeOut) {
  return 2u * interval < timeOut && timeOut <= 10u * interval;
}

bool KeepAliveCore::start(Ms now, uint32_t interval, uint32_t timeOut) {
  if (interval == 0 || timeOut == 0) return false;
  interval_ = interval;
  timeOut_ = timeOut;
  inactivityDue_ = now + std::max<Ms>(timeOut, kFirstInactivityMs);
  heartbeatDue_ = now + kFirstHeartbeatMs;
  heartbeatRunning_ = true;
  return true;
}

bool KeepAliveCore::heartbeat() {
  const bool quiet = !(sent_ && received_);
  sent_ = false;
  received_ = false;
  if (quiet) ++counter_;
  return quiet;
}

void KeepAliveCore::heartbeatDone(Ms now, bool sendFailed) {
  sent_ = false;
  received_ = false;
  if (sendFailed) heartbeatRunning_ = false;
  if (heartbeatRunning_ && interval_ != 0) heartbeatDue_ = now + interval_;
}

void KeepAliveCore::registerReceiving(Ms now) {
  if (timeOut_ != 0) inactivityDue_ = now + timeOut_;
  received_ = true;
}

}  // namespace trelk

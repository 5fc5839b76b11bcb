#pragma once
// The decisions of a framing's keep-alive, with time as a parameter: when the next heartbeat is
// due, whether it sends a KEEP_ALIVE, and when silence ends the connection. No timers, no locks.
#include <cstdint>

namespace trelk {

class KeepAliveCore {
 public:
  typedef uint64_t Ms;  // milliseconds of a steady clock

  static constexpr Ms kFirstHeartbeatMs = 100;
  // The first inactivity deadline leaves the peer at least this long to send anything.
  static constexpr Ms kFirstInactivityMs = 10000;
  static constexpr uint32_t kKeepAliveCommand = 0;

  // 2 x interval < timeOut <= 10 x interval, in unsigned 32-bit arithmetic as configured.
  static bool sensibleValues(uint32_t interval, uint32_t timeOut);

  // False when keep-alive is off (interval or time-out 0): nothing is ever due.
  bool start(Ms now, uint32_t interval, uint32_t timeOut);
  bool enabled() const { return interval_ != 0; }

  Ms heartbeatDue() const { return heartbeatDue_; }
  Ms inactivityDue() const { return inactivityDue_; }
  bool heartbeatRunning() const { return heartbeatRunning_; }

  // A heartbeat at now: true when a KEEP_ALIVE with counter() must be sent (no traffic both ways
  // since the last one). Clears both traffic flags.
  bool heartbeat();
  // The result of that send: 0 or 4 (busy) keeps the heartbeat going, interval ms from now.
  // Clears both traffic flags again: the KEEP_ALIVE itself is no traffic of the connection.
  void heartbeatDone(Ms now, bool sendFailed);
  // A data packet arrived: the inactivity deadline moves to now + time-out.
  void registerReceiving(Ms now);
  void registerSending() { sent_ = true; }
  void stop() { heartbeatRunning_ = false; }
  uint32_t counter() const { return counter_; }
  uint32_t timeOut() const { return timeOut_; }

 private:
  uint32_t interval_ = 0;
  uint32_t timeOut_ = 0;
  uint32_t counter_ = 0;
  bool sent_ = true;
  bool received_ = true;
  bool heartbeatRunning_ = false;
  Ms heartbeatDue_ = 0;
  Ms inactivityDue_ = 0;
};

}  // namespace trelk

#pragma once
// Keeps one framing alive and notices when its peer has gone: a heartbeat every interval sends a
// KEEP_ALIVE unless traffic flowed both ways meanwhile, and silence for the time-out closes the
// framing. The decisions are KeepAliveCore's; this class only arms the timers on its clock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/optional.hpp>

#include "comm/framing/framing_codes.h"
#include "comm/framing/keep_alive_core.h"
#include "util/clock.h"

namespace trelk {

// What the keep-alive needs of its framing. Called from pool threads, never under the
// keep-alive's lock.
class KeepAliveTarget {
 public:
  virtual ~KeepAliveTarget() = default;
  // Sends the 8-byte command; the framing's send result.
  virtual FramingCodes::result_t sendKeepAliveCommand(const uint8_t (&command)[8]) = 0;
  virtual void onKeepAliveHeartBeat() = 0;
  // Silence for the time-out: the framing closes.
  virtual void onKeepAliveTimeOut() = 0;
};

class FramingKeepAlive : public std::enable_shared_from_this<FramingKeepAlive> {
  struct Key {};

 public:
  // The framing is not kept alive by its keep-alive. Both timers run on `clock`, and their
  // handlers on the connection's `executor` when one is given.
  static std::shared_ptr<FramingKeepAlive> create(const std::string& name,
                                                  std::weak_ptr<KeepAliveTarget> framing,
                                                  std::shared_ptr<Clock> clock = realClock(),
                                                  boost::optional<SerialExecutor> executor = boost::none);
  FramingKeepAlive(Key, const std::string& name, std::weak_ptr<KeepAliveTarget> framing,
                   std::shared_ptr<Clock> clock, boost::optional<SerialExecutor> executor);
  virtual ~FramingKeepAlive();

  void startKeepAlive(unsigned interval, unsigned timeOut);
  void stop();
  void registerReceiving();
  void registerSending();
  bool enabledKeepAlive() const;
  bool activeKeepAlive() const;

  virtual void onKeepAliveHeartBeat();
  virtual void onKeepAliveTimeOut();

  // 0 KEEP_ALIVE, then the counter, both big-endian.
  static void encodeCommand(uint32_t counter, uint8_t (&command)[8]);

 private:
  KeepAliveCore::Ms now() const;
  void armHeartbeatLocked();
  void armInactivityLocked();
  void keepaliveHandler();
  void timeoutHandler();
  FramingCodes::result_t sendKeepAlive(uint32_t counter);

  const std::string name_;
  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<Timer> inactivity_;
  const std::unique_ptr<Timer> heartbeat_;
  std::weak_ptr<KeepAliveTarget> framing_;
  std::atomic<bool> active_{true};
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;  // the core and the timers; never held while calling the framing
  KeepAliveCore core_;
  // The deadline the inactivity timer waits for: a receipt moves the core's deadline only, and
  // the timer, when it fires early, waits on for the new one.
  KeepAliveCore::Ms inactivityArmedFor_ = 0;
};

}  // namespace trelk

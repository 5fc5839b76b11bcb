#pragma once
// The deadline of a polling wait. A thread that waits for a condition set by another thread
// tests the condition and calls timeOut() in a loop; each call before the deadline backs off a
// little longer (yields, then sleeps of 2, 4 and 8 milliseconds), never past the deadline.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "util/clock.h"

namespace trelk {

namespace detail {
// Milliseconds that call number `call` (from 0) sleeps with `msLeft` whole milliseconds left;
// 0 means a yield.
inline uint32_t niceWaitSleepMs(uint32_t call, uint64_t msLeft) {
  const uint32_t half = call / 2;
  const uint32_t backoff = half < 3 ? half * 2 : 8;
  return msLeft < backoff ? static_cast<uint32_t>(msLeft) : backoff;
}
}  // namespace detail

class NiceWait {
 public:
  using clock = std::chrono::steady_clock;

  explicit NiceWait(unsigned int milliseconds);
  // The same on the given clock: its now() and its timers for the pauses (yields stay yields).
  NiceWait(unsigned int milliseconds, std::shared_ptr<Clock> time);

  // Moves the deadline to now + milliseconds; the back-off goes on where it was.
  void extend(unsigned int milliseconds);
  // True once the deadline has passed (after one yield); before that, waits a little and gives
  // false. An interruption point of boost.thread when it sleeps.
  bool timeOut() const;
  // Whole milliseconds since the wait began.
  uint32_t timePassed() const;

 private:
  friend std::ostream& operator<<(std::ostream& os, const NiceWait& w);


  clock::time_point now() const;

  std::shared_ptr<Clock> time_;  // null: the steady clock and real sleeps
  mutable uint32_t calls_ = 0;
  clock::time_point start_;
  clock::time_point deadline_;
};

// "(" calls "," start "-" deadline ")", the times in milliseconds of the steady clock.
std::ostream& operator<<(std::ostream& os, const NiceWait& w);

}  // namespace trelk

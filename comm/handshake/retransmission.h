#pragma once
// The schedule by which an unanswered handshake request is resent: the wait doubles for the first
// doublingLimit retransmissions, every wait gets up to 255/1024 of itself added as jitter, and at
// most maxCount retransmissions follow the first sending. Pure arithmetic: the caller's timer
// decides when "now" is, so a test drives it without waiting.
#include <cstdint>

namespace trelk {

class Retransmission {
 public:
  // Intervals above this would overflow when doubled: they stay as they are.
  static constexpr uint32_t MAX_DOUBLABLE = 858993459;

  // initialInterval 999999999 ms, nothing allowed yet; the owner sets initialInterval and
  // maxCount and then calls resetRetransmit().
  explicit Retransmission(unsigned doublingLimit);
  Retransmission(unsigned doublingLimit, unsigned initialInterval, unsigned maxCount);
  virtual ~Retransmission() = default;

  // currentInterval = initialInterval, count = 0; returns the interval.
  unsigned resetRetransmit();
  // The next wait; *count gets the retransmissions done when count is given.
  unsigned interval(unsigned* count) const;
  // The next wait plus jitter.
  unsigned jitteredInterval(unsigned* count) const;
  // value plus a pseudo-random share of at most 255/1024 of it.
  static unsigned jitter(unsigned value);
  // True while one more retransmission is allowed, moving the schedule on; false (with a debug
  // line) once maxCount retransmissions were done.
  bool sendAfterTimeout();

  uint32_t doublingLimit;
  uint32_t initialInterval;
  uint32_t count = 0;
  uint32_t currentInterval = 0;
  uint32_t maxCount = 0;
};

}  // namespace trelk

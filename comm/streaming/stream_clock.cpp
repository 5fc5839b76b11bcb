// The engine's millisecond clock: the clock of the stream calling into the engine, else the
// process's steady clock, compared as unsigned numbers.
#include "comm/streaming/stream_clock.h"

#include <chrono>

#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {
namespace {
thread_local const Clock* tStampClock = nullptr;
}  // namespace

StampClockScope::StampClockScope(const Clock& clock) : previous_(tStampClock) {
  tStampClock = &clock;
}

StampClockScope::~StampClockScope() { tStampClock = previous_; }

}  // namespace trelk

trelk_clock_stamp trelkGetStamp(void) {
  if (const trelk::Clock* clock = trelk::tStampClock)
    return static_cast<trelk_clock_stamp>(clock->nowMs());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<trelk_clock_stamp>(ns / 1000000);
}

void trelkSetFutureStamp(trelk_clock_stamp* stamp, int milliseconds) {
  const trelk_clock_stamp now = trelkGetStamp();
  if (milliseconds < 0) {
    const trelk_clock_stamp back = static_cast<trelk_clock_stamp>(-static_cast<int64_t>(milliseconds));
    // A stamp in the past, never one that wraps round into the far future.
    *stamp = back > now ? 0 : now - back;
  } else {
    *stamp = now + static_cast<trelk_clock_stamp>(milliseconds);
  }
}

bool trelkIsStampPassed(const trelk_clock_stamp* stamp) { return *stamp <= trelkGetStamp(); }

bool trelkStampLess(const trelk_clock_stamp* a, const trelk_clock_stamp* b) { return *a < *b; }

bool trelkStampLessOrEqual(const trelk_clock_stamp* a, const trelk_clock_stamp* b) { return *a <= *b; }

int64_t trelkStampDiff(const trelk_clock_stamp* a, const trelk_clock_stamp* b) {
  return static_cast<int64_t>(*a - *b);
}

int32_t trelkStampDiff2ms(int32_t difference) { return difference; }

void trelk_update_min_stamp(trelk_clock_stamp* a, const trelk_clock_stamp* b) {
  if (*b < *a) *a = *b;
}

#pragma once
// Waiting for a datagram on a socket until a deadline of a clock handed in. The socket is polled
// in short real-time slices and the clock read between them, so a manual clock in tests decides
// when the deadline has passed while datagrams still end the wait at once.
#include <atomic>

#include "util/clock.h"

namespace firmware {

// Real time between two looks at the clock.
constexpr int kPollSliceMs = 10;

// True as soon as `fd` has a datagram waiting; false once `deadline` has passed on the clock, or
// when `stop` (may be null) is set.
bool waitReadable(int fd, trelk::Clock& clock, trelk::Clock::TimePoint deadline,
                  const std::atomic<bool>* stop);

}  // namespace firmware

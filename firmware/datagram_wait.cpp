#include "firmware/datagram_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace firmware {

bool waitReadable(int fd, trelk::Clock& clock, trelk::Clock::TimePoint deadline,
                  const std::atomic<bool>* stop) {
  for (;;) {
    if (stop && stop->load()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
    pollfd p{fd, POLLIN, 0};
    const int slice = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, kPollSliceMs)));
    const int ready = ::poll(&p, 1, slice);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (left <= 0) return false;
  }
}

}  // namespace firmware

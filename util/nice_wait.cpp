#include "util/nice_wait.h"

#include <ostream>
#include <utility>

#include <boost/thread/thread.hpp>

namespace trelk {

namespace {
int64_t steadyMs(NiceWait::clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

NiceWait::NiceWait(unsigned int milliseconds) : NiceWait(milliseconds, nullptr) {}

NiceWait::NiceWait(unsigned int milliseconds, std::shared_ptr<Clock> time)
    : time_(std::move(time)), start_(now()), deadline_(start_ + std::chrono::milliseconds(milliseconds)) {}

NiceWait::clock::time_point NiceWait::now() const { return time_ ? time_->now() : clock::now(); }

void NiceWait::extend(unsigned int milliseconds) {
  deadline_ = now() + std::chrono::milliseconds(milliseconds);
}

bool NiceWait::timeOut() const {
  const clock::time_point now = this->now();
  if (deadline_ <= now) {
    boost::this_thread::yield();
    return true;
  }
  const uint32_t call = calls_++;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
  const uint32_t sleep = detail::niceWaitSleepMs(call, static_cast<uint64_t>(left.count()));
  if (sleep != 0 && time_) {
    sleepOn(*time_, std::chrono::milliseconds(sleep));
  } else if (sleep != 0) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(sleep));
  } else {
    boost::this_thread::yield();
  }
  return false;
}

uint32_t NiceWait::timePassed() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
}

std::ostream& operator<<(std::ostream& os, const NiceWait& w) {
  const std::ios_base::fmtflags flags = os.flags();
  os << std::dec << '(' << w.calls_ << ',' << steadyMs(w.start_) << '-'
     << steadyMs(w.deadline_) << ')';
  os.flags(flags);
  return os;
}

}  // namespace trelk

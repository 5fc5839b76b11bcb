#pragma once
// A short wait for the log thread while a test stops a log whose output is stuck: the stop gives
// up after it, and the test goes on at once instead of after the default 5 s.
#include "base/logoutput.h"

namespace trelk {
namespace test {

class ScopedLogStopWait {
 public:
  explicit ScopedLogStopWait(int ms = 100) : before_(setLogStopWaitMs(ms)) {}
  ~ScopedLogStopWait() { (void)setLogStopWaitMs(before_); }
  ScopedLogStopWait(const ScopedLogStopWait&) = delete;
  ScopedLogStopWait& operator=(const ScopedLogStopWait&) = delete;

 private:
  const int before_;
};

}  // namespace test
}  // namespace trelk

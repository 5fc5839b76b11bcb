#pragma once
// A log output that records every line it is given, for tests that check what was logged.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/logoutput.h"
#include "support/thread_registry.h"  // waitUntil

namespace trelk {
namespace test {

class CaptureLog : public LogOutput {
 public:
  struct Line {
    LogMask::log_t level;
    std::string stamp;
    std::string text;
  };

  CaptureLog() : LogOutput("capture", true) {}

  void print(LogMask::log_t level, const boost::posix_time::ptime&, const std::string& stamp,
             const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, stamp, text});
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines arrive on the log thread, never at once on the logging thread. Two kinds of check:
  // - waitFor: a line that must come, waiting at most `ms` for it;
  // - absent: a line that must not have come: flushes first, then looks.
  bool waitFor(const std::string& needle, int ms = 5000) const;
  // True once at least `n` lines contain `needle`, waiting at most `ms`.
  bool waitForCount(const std::string& needle, size_t n, int ms = 5000) const;
  // True when no line logged before the call contains `needle` (false also when the flush
  // fails, so that a stalled log never passes for an absence).
  bool absent(const std::string& needle, int ms = 5000);
  // What has been delivered so far, without waiting: for polling loops, and after flush().
  bool hasNow(const std::string& needle) const;
  // Logs a marker line of its own (error level, module DEFAULT) and waits at most `ms` for it:
  // once true, every line logged before the call is here, so absence checks can follow.
  bool flush(int ms = 5000);
  size_t count(const std::string& needle) const;
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Installs a CaptureLog on a freshly started log and stops the log again at the end of a test.
class ScopedCaptureLog {
 public:
  ScopedCaptureLog();
  ~ScopedCaptureLog();
  CaptureLog& operator*() { return *capture_; }
  CaptureLog* operator->() { return capture_; }

 private:
  CaptureLog* capture_;  // owned by the log once installed
};

}  // namespace test
}  // namespace trelk

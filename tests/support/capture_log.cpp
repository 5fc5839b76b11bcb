#include "support/capture_log.h"

#include <atomic>
#include <thread>

#include "base/log.h"

namespace trelk {
namespace test {

bool CaptureLog::hasNow(const std::string& needle) const { return count(needle) > 0; }

bool CaptureLog::absent(const std::string& needle, int ms) { return flush(ms) && !hasNow(needle); }

size_t CaptureLog::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Line& l : lines_) n += l.text.find(needle) != std::string::npos;
  return n;
}

bool CaptureLog::waitFor(const std::string& needle, int ms) const {
  return waitUntil([&] { return hasNow(needle); }, ms);
}

bool CaptureLog::waitForCount(const std::string& needle, size_t n, int ms) const {
  return waitUntil([&] { return count(needle) >= n; }, ms);
}

bool CaptureLog::flush(int ms) {
  // Each marker is new, so one left from an earlier flush cannot end the wait early.
  static std::atomic<int> count{0};
  const std::string marker = "--flush " + std::to_string(++count) + "--";
  TLOG_ERROR << marker;
  return waitFor(marker, ms);
}

ScopedCaptureLog::ScopedCaptureLog() : capture_(new CaptureLog()) {
  LogHandle::stop();
  LogHandle::start();
  LogHandle::install(capture_, true, __FILE__, __LINE__);
  // Tests see only what they log themselves, not the installation reports.
  capture_->waitFor("Log Adapters activated");
  capture_->clear();
}

ScopedCaptureLog::~ScopedCaptureLog() {
  // Writes out what is queued, then deletes the outputs; a fresh log runs for the next test.
  LogHandle::stop();
  LogHandle::start();
}

}  // namespace test
}  // namespace trelk

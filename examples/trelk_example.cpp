// Example: starts the log, installs a callback output and logs a few entries in several modules
// and levels, printing what the callback receives.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/logoutput.h"

namespace {

std::mutex g_mutex;
int g_lines = 0;

void onLogLine(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_lines;
  std::printf("callback (%zu bytes): %s\n", length, line);
}

}  // namespace

int main() {
  using trelk::Log;
  using trelk::LogMask;

  trelk::LogHandle::start();
  trelk::LogHandle::install(new trelk::LogOutputCallback("example-callback", &onLogLine), true, __FILE__, __LINE__);

  TLOG_WARN << "a warning under DEFAULT";
  TLOG_M(CONFIG, LogMask::INFO) << "CONFIG logs info by default";
  TLOG_INFO << "DEFAULT does not log info by default: this line is not written";
  Log::enableString("stun.debug", __FILE__, __LINE__);
  TLOG_M(STUN, LogMask::DBG) << "STUN now logs debug";
  TLOG_M(FRAMING, LogMask::ERR) << "an error under FRAMING";

  // Stopping writes out what is queued before the outputs go.
  trelk::LogHandle::stop();
  std::printf("%d lines reached the callback\n", g_lines);
  return g_lines > 0 ? 0 : 1;
}

#pragma once
// What a test has logged so far: the log thread writes asynchronously, so a marker line is
// logged and awaited, and everything before it has then reached the capture.
#include <string>
#include <vector>

#include "base/log.h"
#include "support/capture_log.h"

namespace trelk {
namespace test {

inline std::vector<CaptureLog::Line> linesSoFar(CaptureLog& log) {
  static const char* const MARKER = "-- end of the test's lines --";
  TLOG_M(DEFAULT, LogMask::ERR) << MARKER;
  EXPECT_TRUE(log.waitFor(MARKER));
  std::vector<CaptureLog::Line> lines;
  for (const auto& line : log.lines())
    if (line.text.find(MARKER) == std::string::npos) lines.push_back(line);
  log.clear();
  return lines;
}

inline bool anyLineHas(const std::vector<CaptureLog::Line>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.text.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace test
}  // namespace trelk

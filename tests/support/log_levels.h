#pragma once
// The default log set to exactly the given levels, so a test or benchmark shows only what matters
// to it.
#include "base/log.h"

namespace trelk {
namespace test {

inline void logOnly(LogMask::log_t levels) {
  (void)Log::disableEnum(Log::DEFAULT, LogMask::ALL, __FILE__, __LINE__);
  (void)Log::enableEnum(Log::DEFAULT, levels, __FILE__, __LINE__);
}

}  // namespace test
}  // namespace trelk

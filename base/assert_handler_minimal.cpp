// Failed boost assertions: logged at fatal level with a stack dump, then the process aborts.
#include <cstdlib>

#include <boost/assert.hpp>

#include "base/log.h"

TRELK_LOG_REGISTER(LOG)

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  TLOG_FATAL << "assertion '" << expr << "' failed in " << file << ", line " << line << " (" << function << ")";
  trelk::logStack(-1, __FILE__, __LINE__, nullptr, nullptr);
  std::abort();
}

void assertion_failed_msg(const char* expr, const char*, const char* function, const char* file, long line) {
  assertion_failed(expr, function, file, line);
}

}  // namespace boost

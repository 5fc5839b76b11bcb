#include "util/util.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/assert.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"

namespace trelk {
const char* const CRASH_LOG_FILE = "trelk-crash-log.txt";
}  // namespace trelk

namespace {

// The handler logs under LOG whatever module this file is given.
trelk::LogHandle& assertLogHandle() {
  static trelk::LogHandle handle(__FILE__, __LINE__, trelk::Log::LOG);
  return handle;
}

bool userDataDirectory(std::string& dir) {
  trelk::CommonEnvironment* environment = trelk::Environment::accessInstance(false);
  return environment != nullptr &&
         environment->getTrelkUserDataDir(dir, trelk::Configuration::instance->dataDir(false));
}

void appendCrashLine(const std::string& dir, const std::string& line) {
  std::ofstream file(dir + "/" + trelk::CRASH_LOG_FILE, std::ios::out | std::ios::app);
  if (file) file << line;
}

}  // namespace

namespace boost {

void assertion_failed(const char* expr, const char* function, const char* file, long line) {
  static std::atomic<bool> alreadyFailedOnce(false);
  if (alreadyFailedOnce.exchange(true)) return;

  std::string message;
  try {
    std::string dir;
    if (!userDataDirectory(dir)) return;

    std::ostringstream m;
    m << "Application thrd {" << reinterpret_cast<const void*>(pthread_self()) << "} aborted as assertion '"
      << expr << "' failed in " << file << ", line " << line << " (" << function << ")";
    message = m.str();

    appendCrashLine(dir, boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time()) +
                             ": " + message + "\n");
  } catch (...) {
    // Nothing but AssertionFailedException leaves the handler.
    return;
  }

  if (trelk::Configuration::instance->exitOnBoostAssertFail(false)) {
    TLOG_REC(assertLogHandle().handle(), trelk::LogMask::FATAL) << message;
    trelk::logStack(-1, __FILE__, __LINE__, nullptr, nullptr);
    std::exit(1);
  }
  TLOG_REC(assertLogHandle().handle(), trelk::LogMask::ERR) << message;
  throw AssertionFailedException("Boost assertion failure: " + message);
}

void assertion_failed_msg(const char* expr, const char*, const char* function, const char* file, long line) {
  assertion_failed(expr, function, file, line);
}

}  // namespace boost

#pragma once
// Internals of the log: the entry, the running implementation and its process-wide holder.
#include <sstream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "base/log.h"

namespace trelk {

class LogOutputIf;

// One entry from its creation until the last output has printed it.
class LogEntry {
 public:
  LogEntry(LogMask::log_t level, const boost::posix_time::ptime& time) : level(level), time(time) {}
  LogMask::log_t level;
  boost::posix_time::ptime time;
  std::ostringstream text;
};

// The running implementation: the module records' masks and the log output.
class LogImpl {
 public:
  LogImpl();
  ~LogImpl();
  LogImpl(const LogImpl&) = delete;
  LogImpl& operator=(const LogImpl&) = delete;

  bool enable(LogMask* record, LogMask::log_t level, const char* file, int line, bool report);
  bool disable(LogMask* record, LogMask::log_t level, const char* file, int line, bool report);
  // First record of the range `module` names, `*end` one past its last; null when the module or
  // the level is unknown.
  LogMask* find(const std::string& module, const std::string& level, LogMask::log_t* parsed, LogMask** end);
  void logChange(const char* moduleName, LogMask::log_t level, bool enabled, const char* file, int line);
  void insert(const boost::shared_ptr<LogEntry>& entry);
  void dumpMasks();

  LogOutputIf* output() const { return output_; }
  LogMask* masks() const { return detail::g_logRecords; }
  boost::mutex& mutex() { return mutex_; }

  static LogMask::log_t defaultMask(int module);

 private:
  boost::mutex mutex_;
  LogOutputIf* output_;
};

// Holder of the running implementation, created by the first handle and destroyed with the last.
class LogImplSingleton {
 public:
  static LogImplSingleton* logImplSingletonPtr__;

  LogImplSingleton();
  ~LogImplSingleton();

  // The running implementation, or empty while stopped. Safe against a concurrent stop().
  boost::shared_ptr<LogImpl> current();
  void start();
  void stop();

  boost::mutex mutex;  // guards count
  int64_t count = 0;

 private:
  boost::mutex implMutex_;
  boost::shared_ptr<LogImpl> impl_;
};

// A saved copy of all masks, optionally put back on destruction.
class LogSetting {
 public:
  explicit LogSetting(bool restoreOnDestroy);
  ~LogSetting();
  void restore();

 private:
  LogMask::log_t masks_[Log::MODULE_COUNT];
  bool saved_ = false;
  bool restoreOnDestroy_;
};

// The running implementation, or empty; convenience for the log's own code.
boost::shared_ptr<LogImpl> currentLogImpl();

}  // namespace trelk

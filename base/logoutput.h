#pragma once
// The log output: one queue, one thread ("LogThread") writing each entry to every installed
// output in order, and the outputs themselves.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>

#include "base/log.h"

namespace trelk {

// How long stopping the log waits for its thread to write what is queued and leave (5000 ms by
// default); returns the wait it replaces. Process-wide: for tests of a thread that does not stop.
int setLogStopWaitMs(int ms);

// Base of every output. Outputs are called one entry at a time under the log output's lock, so
// they need no lock of their own.
class LogOutput {
 public:
  LogOutput(const std::string& name, bool flag);
  virtual ~LogOutput();

  virtual std::string persistentName() const;
  virtual void print(LogMask::log_t level, const boost::posix_time::ptime& time,
                     const std::string& stamp, const std::string& text) = 0;

  // Accepts only the seven severity levels: lets through the levels more severe than `level`
  // and every bit from 0x80 up that is not in `excluded`.
  bool setFilter(LogMask::log_t level, unsigned int excluded);
  bool included(LogMask::log_t level) const { return (filter_ & level) != 0; }
  LogMask::log_t filter() const { return filter_; }
  const std::string& name() const { return name_; }
  // Unique in the process and never reused, unlike the output's address once it is freed.
  uint64_t id() const { return id_; }

 protected:
  // stamp, text, newline; then flush.
  static void print(std::ostream& os, const boost::posix_time::ptime& time,
                    const std::string& stamp, const std::string& text);

 private:
  std::string name_;
  bool flag_;
  LogMask::log_t filter_;
  uint64_t id_;
};

class LogOutputCout : public LogOutput {
 public:
  LogOutputCout();
  void print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string& stamp,
             const std::string& text) override;

 private:
  std::ostream& os_;
};

// Hands each line (stamp and text, no newline, NUL-terminated; the length excludes the NUL) to a
// function of the host application.
class LogOutputCallback : public LogOutput {
 public:
  typedef void (*Callback)(const char* line, size_t length);
  LogOutputCallback(const char* name, Callback callback);
  void print(LogMask::log_t level, const boost::posix_time::ptime& time, const std::string& stamp,
             const std::string& text) override;

 private:
  Callback callback_;
  std::string line_;  // reused buffer: only the log thread (or the unbuffered writer) prints
};

class LogOutputIf {
 public:
  virtual ~LogOutputIf() {}
  virtual bool install(LogOutput* output, bool start, const char* file, int line) = 0;
  virtual bool uninstall(LogOutput* output, const char* file, int line) = 0;
  virtual void push(boost::shared_ptr<LogEntry> entry) = 0;
  virtual bool installCout(bool start, const char* file, int line) = 0;
  virtual bool uninstallCout(const char* file, int line) = 0;
  virtual LogOutput* getCout() = 0;
  virtual void useUnbufferedLog() = 0;
  virtual void getAdapters(std::vector<Log::LogAdapterId>& list) = 0;
  // Removes the installed output of that id and hands it back to the caller, who owns it again;
  // null when none is installed.
  virtual LogOutput* uninstallById(uint64_t id, const char* file, int line) = 0;

  static LogOutputIf* factory(bool reportActivity);
};

class LogOutputCore;

class LogOutputImpl : public LogOutputIf {
 public:
  // Entries above this many waiting, before the start or in threaded mode, are dropped at once
  // and reported by the next entry written.
  static constexpr unsigned long long MAX_QUEUE_SIZE = 10000;

  explicit LogOutputImpl(bool reportActivity);
  ~LogOutputImpl() override;

  bool install(LogOutput* output, bool start, const char* file, int line) override;
  bool uninstall(LogOutput* output, const char* file, int line) override;
  void push(boost::shared_ptr<LogEntry> entry) override;
  bool installCout(bool start, const char* file, int line) override;
  bool uninstallCout(const char* file, int line) override;
  LogOutput* getCout() override;
  void useUnbufferedLog() override;
  void getAdapters(std::vector<Log::LogAdapterId>& list) override;
  LogOutput* uninstallById(uint64_t id, const char* file, int line) override;
  bool start();

  // 0 initial, 1 threaded, 2 stop requested, 3 thread left, 4 unbuffered.
  int state() const;
  // Stamp of the moment the first log output of the process was made.
  static const std::string& startupTime();

 private:
  // Shared with the log thread, so that a thread that outlives the shut-down wait never
  // touches freed outputs or a freed queue.
  boost::shared_ptr<LogOutputCore> core_;
};

}  // namespace trelk

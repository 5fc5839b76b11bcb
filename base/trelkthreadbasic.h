#pragma once
// A named thread: owns one boost::thread and the name it runs under. Failures of start, join,
// detach and interrupt are logged, not thrown (joins throw only boost::thread_interrupted when the
// caller is interrupted and passed no flag).
#include <cstdint>
#include <string>

#include <boost/thread/thread.hpp>

#include "base/log.h"

namespace trelk {

class TrelkBasicThread {
 public:
  TrelkBasicThread() {}

  // `log` is the handle of the file that starts the thread; creation failures are logged there.
  template <typename F>
  TrelkBasicThread(const char* name, F body, const LogHandle* log = &trelk_log_handle) : name_(name) {
    if (pre_thread_start(nullptr)) {
      create(body, log);
      on_thread_started(nullptr);
    }
  }

  ~TrelkBasicThread();
  TrelkBasicThread(const TrelkBasicThread&) = delete;
  TrelkBasicThread& operator=(const TrelkBasicThread&) = delete;

  // False when this object already holds a thread or the thread could not be created.
  template <typename F>
  bool start_thread(const char* name, F body, const LogHandle* log = &trelk_log_handle) {
    if (!pre_thread_start(name)) return false;
    create(body, log);
    return on_thread_started(nullptr);
  }

  bool pre_thread_start(const char* name);
  bool on_thread_started(const char* name);

  uint64_t tid() const;
  boost::thread::id get_id() const;
  bool joinable() const;
  void join(bool* interrupted);
  bool try_join_until(const boost::posix_time::ptime& deadline, bool* interrupted);
  bool try_join_for(const boost::posix_time::time_duration& span, bool* interrupted);
  void detach();
  void interrupt();
  bool interruption_requested() const;
  boost::thread::native_handle_type native_handle();
  const std::string& name() const { return name_; }
  // Whether this object holds the boost::thread `t` (identity only; lets a group find its members).
  bool holds(const boost::thread* t) const { return t && thread_ == t; }

 private:
  // By reference: the one copy of the body is made inside the try, so a failing copy is logged too.
  template <typename F>
  void create(const F& body, const LogHandle* log) {
    std::string copy = name_;
    try {
      thread_ = new boost::thread([body, copy]() mutable { body(copy); });
    } catch (const boost::thread_resource_error& e) {
      logCreationFailure(log, 0, describe(e));
    } catch (const boost::thread_interrupted&) {
      logCreationFailure(log, 1, std::string());
    } catch (const boost::exception& e) {
      logCreationFailure(log, 2, describe(e));
    } catch (...) {
      logCreationFailure(log, 3, std::string());
    }
  }

  // boost's diagnostic information text of a caught exception.
  static std::string describe(const std::exception& e);
  static std::string describe(const boost::exception& e);
  static void logCreationFailure(const LogHandle* log, int kind, const std::string& detail);
  void logFailure(const char* what);
  // Both timed joins; `op` names the call in its log lines.
  bool timedJoin(const boost::posix_time::ptime& deadline, bool* interrupted, const char* op);

  boost::thread* thread_ = nullptr;
  std::string name_;
};

// Joins a plain thread within `ms` milliseconds (0: without limit); true when it ended.
bool waitForJoinableThreadToStop(boost::thread* t, unsigned int ms);
// Deletes the thread object (a still attached thread is detached); the registry is not told.
void destroyJoinableThread(boost::thread* t);

}  // namespace trelk

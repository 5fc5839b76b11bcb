#include "base/trelkthreadbasic.h"

#include <boost/exception/diagnostic_information.hpp>

#include "base/trelkthreadcache.h"

namespace trelk {

namespace {
const char* kCreationFailures[] = {
    "Can't create joinable thread. Out of resources: ",
    "Startup of joinable thread was interrupted",
    "out of resources? ",
    "Creation of joinable thread failed. Unhandled exception occured.",
};
}  // namespace

std::string TrelkBasicThread::describe(const std::exception& e) { return boost::diagnostic_information(e); }

std::string TrelkBasicThread::describe(const boost::exception& e) { return boost::diagnostic_information(e); }

void TrelkBasicThread::logCreationFailure(const LogHandle* log, int kind, const std::string& detail) {
  TLOG_REC(log ? log->handle() : trelk_log_handle.handle(), LogMask::ERR) << kCreationFailures[kind] << detail;
}

void TrelkBasicThread::logFailure(const char* what) {
  TLOG_ERROR << name_ << what;
  TLOG_ERROR << TrelkThreadCachePrint();
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
}

TrelkBasicThread::~TrelkBasicThread() {
  if (thread_) {
    TrelkThreadCache_UnregisterThread(thread_);
    delete thread_;  // detaches a thread that still runs; never joins
    thread_ = nullptr;
  }
}

bool TrelkBasicThread::pre_thread_start(const char* name) {
  if (name) name_ = name;
  if (thread_) {
    TLOG_ERROR << name_ << ": INTERNAL ERROR: Thread already running: tid= " << tid() << " id=" << thread_->get_id()
               << " running=" << (thread_->joinable() ? 1 : 0);
    TLOG_ERROR << TrelkThreadCachePrint();
    logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
    return false;
  }
  TrelkThreadCache_PreregisterThreadName(name_.c_str(), true);
  return true;
}

bool TrelkBasicThread::on_thread_started(const char* name) {
  const std::string used = name ? std::string(name) : name_;
  if (thread_) {
    TrelkThreadCache_PostregisterThread(thread_, used.c_str(), true);
    return true;
  }
  TLOG_ERROR << TrelkThreadCachePrint();
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  TrelkThreadCache_UnregisterThreadName(used.c_str());
  return false;
}

uint64_t TrelkBasicThread::tid() const { return thread_ ? TrelkThreadCache_FindThreadId(thread_) : ~uint64_t(0); }

boost::thread::id TrelkBasicThread::get_id() const { return thread_ ? thread_->get_id() : boost::thread::id(); }

bool TrelkBasicThread::joinable() const { return thread_ && thread_->joinable(); }

void TrelkBasicThread::join(bool* interrupted) {
  if (interrupted) *interrupted = false;
  if (!thread_) return;
  try {
    thread_->join();
  } catch (const boost::thread_interrupted&) {
    TLOG_TRACE << name_ << ": join interrupted";
    if (!interrupted) throw boost::thread_interrupted();
    *interrupted = true;
  } catch (...) {
    logFailure(": join failed");
  }
}

bool TrelkBasicThread::timedJoin(const boost::posix_time::ptime& deadline, bool* interrupted, const char* op) {
  if (interrupted) *interrupted = false;
  if (!thread_) return false;
  try {
    if (!thread_->joinable()) return false;
    return thread_->timed_join(deadline);
  } catch (const boost::thread_interrupted&) {
    TLOG_TRACE << name_ << ": " << op << " interrupted";
    if (!interrupted) throw boost::thread_interrupted();
    *interrupted = true;
  } catch (...) {
    logFailure((std::string(": ") + op + " failed").c_str());
  }
  return false;
}

bool TrelkBasicThread::try_join_until(const boost::posix_time::ptime& deadline, bool* interrupted) {
  return timedJoin(deadline, interrupted, "try_join_until");
}

bool TrelkBasicThread::try_join_for(const boost::posix_time::time_duration& span, bool* interrupted) {
  return timedJoin(boost::get_system_time() + span, interrupted, "try_join_for");
}

void TrelkBasicThread::detach() {
  if (!thread_) return;
  try {
    thread_->detach();
  } catch (...) {
    logFailure(": detach failed");
  }
}

void TrelkBasicThread::interrupt() {
  if (!thread_) return;
  try {
    thread_->interrupt();
  } catch (...) {
    logFailure(": interrupt failed");
  }
}

bool TrelkBasicThread::interruption_requested() const { return thread_ && thread_->interruption_requested(); }

boost::thread::native_handle_type TrelkBasicThread::native_handle() {
  return thread_ ? thread_->native_handle() : boost::thread::native_handle_type();
}

bool waitForJoinableThreadToStop(boost::thread* t, unsigned int ms) {
  if (!t) return false;
  if (ms == 0) {
    t->join();
    return true;
  }
  if (t->try_join_for(boost::chrono::milliseconds(ms))) return true;
  if (t->native_handle() == boost::thread::native_handle_type()) {
    TLOG(LogMask::THRD) << "Joinable thread is already dead";
  } else {
    TLOG(LogMask::THRD) << "Timeout waiting " << ms << " ms for joinable thread to stop: id=" << t->get_id();
  }
  return false;
}

void destroyJoinableThread(boost::thread* t) { delete t; }

}  // namespace trelk

#include "base/logoutput.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "base/concurrent_queue_boost.h"
#include "base/log_impl.h"
#include "base/trelkthreadbasic.h"
#include "base/trelkthreadcache.h"

namespace trelk {

namespace {
constexpr int kUnbufferedWaitSteps = 500;
// How long the shut-down waits for the log thread to write what is queued and leave.
std::atomic<int> g_shutdownWaitMs{5000};

void sleepMs(int ms) { boost::this_thread::sleep_for(boost::chrono::milliseconds(ms)); }

// Threads whose shut-down wait ran out keep their objects here: never detached while they still
// use the outputs. Never destroyed, so they stay reachable through the process's exit, where
// they are joined (bounded): none ends unjoined, and none runs on into the destruction of the
// statics its outputs use.
boost::mutex& lingeringMutex() {
  static boost::mutex* const mutex = new boost::mutex();
  return *mutex;
}
std::vector<TrelkBasicThread*>& lingering() {
  static std::vector<TrelkBasicThread*>* const threads = new std::vector<TrelkBasicThread*>();
  return *threads;
}

void joinLingeringAtExit() {
  std::vector<TrelkBasicThread*> threads;
  {
    boost::mutex::scoped_lock lock(lingeringMutex());
    threads.swap(lingering());
  }
  const boost::posix_time::ptime deadline = boost::posix_time::microsec_clock::universal_time() +
                                            boost::posix_time::milliseconds(g_shutdownWaitMs.load());
  for (TrelkBasicThread* t : threads) {
    // One still stuck is left as it is: the process ends under it.
    if (t->try_join_until(deadline, nullptr)) delete t;
  }
}

// Keeps `thread` until the exit; the first call registers the join at exit, after the statics
// the outputs use were made, so that it runs before they are destroyed.
void keepUntilExit(TrelkBasicThread* thread) {
  boost::mutex::scoped_lock lock(lingeringMutex());
  static const bool registered = std::atexit(joinLingeringAtExit) == 0;
  (void)registered;
  lingering().push_back(thread);
}

uint64_t nextOutputId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}
}  // namespace

int setLogStopWaitMs(int ms) { return g_shutdownWaitMs.exchange(ms); }

// ---------------------------------------------------------------------------------------------
// Outputs

LogOutput::LogOutput(const std::string& name, bool flag)
    : name_(name), flag_(flag), filter_(LogMask::ALL), id_(nextOutputId()) {
  (void)flag_;
}

LogOutput::~LogOutput() {}

std::string LogOutput::persistentName() const { return std::string(); }

bool LogOutput::setFilter(LogMask::log_t level, unsigned int excluded) {
  switch (level) {
    case LogMask::FATAL:
    case LogMask::ERR:
    case LogMask::WARN:
    case LogMask::INFO:
    case LogMask::DBG:
    case LogMask::TRACE:
    case LogMask::LOG:
      break;
    default:
      return false;
  }
  filter_ = (level - 1) | (~0x7Fu & ~excluded);
  return true;
}

void LogOutput::print(std::ostream& os, const boost::posix_time::ptime&, const std::string& stamp,
                      const std::string& text) {
  os << stamp << text << '\n';
  os.flush();
}

LogOutputCout::LogOutputCout() : LogOutput("std::cout", true), os_(std::cout) {}

void LogOutputCout::print(LogMask::log_t, const boost::posix_time::ptime& time,
                          const std::string& stamp, const std::string& text) {
  LogOutput::print(os_, time, stamp, text);
}

LogOutputCallback::LogOutputCallback(const char* name, Callback callback)
    : LogOutput(name, true), callback_(callback) {}

void LogOutputCallback::print(LogMask::log_t, const boost::posix_time::ptime&,
                              const std::string& stamp, const std::string& text) {
  if (!callback_) return;
  line_.assign(stamp);
  line_.append(text);
  callback_(line_.c_str(), line_.size());
}

// ---------------------------------------------------------------------------------------------
// The shared state of one log output

class LogOutputCore {
 public:
  enum class State : int {
    Initial = 0,        // entries wait in the queue, nothing is written
    Threaded = 1,       // the log thread writes
    StopRequested = 2,  // the thread is asked to leave its loop
    ThreadLeft = 3,     // the thread or the next push drains the queue
    Unbuffered = 4,     // every push writes synchronously
  };

  explicit LogOutputCore(bool reportActivity)
      : reportActivity(reportActivity), queue("LogOutput", nullptr) {}

  ~LogOutputCore() {
    for (LogOutput* o : adapters) delete o;
  }

  State getState() const { return state.load(); }
  void setState(State s) { state.store(s); }
  bool changeState(State from, State to) { return state.compare_exchange_strong(from, to); }

  // The log thread's body. Each turn takes everything waiting in one step; the backlog rule
  // applies to the count found there.
  void run(const std::string& name) {
    TrelkThreadCache_RegisterCurrentThread(name.c_str());
    std::deque<boost::shared_ptr<LogEntry>> batch;
    std::vector<boost::shared_ptr<LogEntry>> done;
    while (getState() == State::Threaded) {
      reportDrops();
      if (!queue.pop_all(batch)) {
        // Stopped and empty: nothing will come; leave rather than spin.
        changeState(State::Threaded, State::StopRequested);
        break;
      }
      const size_t n = batch.size();
      if (n > LogOutputImpl::MAX_QUEUE_SIZE) {
        dropped.fetch_add(n);
      } else {
        for (size_t start = 0; start < n; start += kEntriesPerLock) {
          // One lock of the outputs for a run of entries rather than for each.
          boost::recursive_mutex::scoped_lock lock(mutex);
          const size_t end = std::min(n, start + kEntriesPerLock);
          for (size_t i = start; i < end; ++i) {
            prefetch(batch, i);
            if (batch[i]) write(*batch[i]);
            // What was waiting when this entry was taken: itself and those behind it.
            watermark(n - i);
          }
        }
      }
      done.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      batch.clear();
      LogEntry::recycle(done);
    }
    reportDrops();
    setState(State::ThreadLeft);
    push(boost::shared_ptr<LogEntry>());
    TrelkThreadCache_UnregisterCurrentThread();
  }

  static void prefetch(const std::deque<boost::shared_ptr<LogEntry>>& batch, size_t i) {
    constexpr size_t kObjectAhead = 8;
    constexpr size_t kTextAhead = 4;
    if (i + kObjectAhead < batch.size() && batch[i + kObjectAhead]) {
      const LogEntry* e = batch[i + kObjectAhead].get();
      __builtin_prefetch(e);
      e->text.prefetchBuffer();
    }
    if (i + kTextAhead < batch.size() && batch[i + kTextAhead]) batch[i + kTextAhead]->text.prefetchText();
  }

  void watermark(unsigned long long size) {
    if (size > max_) {
      max_ += step_ * ((size - max_ + step_) / step_);
      if (getState() == State::Threaded && reportActivity.load()) {
        TLOG_M(LOG, LogMask::INFO) << "Log Queue Size is: " << size;
      }
    } else if (size + 2 * step_ - 1 <= max_) {
      max_ -= step_;
    }
  }

  void write(LogEntry& entry) {
    const std::string& full = entry.text.str();
    size_t length = full.size();
    while (length != 0 && full[length - 1] == '\n') --length;
    // Trailing newlines are rare: copy only then.
    std::string trimmed;
    if (length != full.size()) trimmed.assign(full, 0, length);
    const std::string& text = length != full.size() ? trimmed : full;
    boost::recursive_mutex::scoped_lock lock(mutex);
    const std::string stamp = stampOf(entry.time);  // a copy: a re-entering write makes its own
    // Index loop: an output that logs while printing may, in unbuffered mode, re-enter here.
    for (size_t i = 0; i < adapters.size(); ++i) {
      LogOutput* o = adapters[i];
      if (!o->included(entry.level)) continue;
      o->print(entry.level, entry.time, stamp, text);
    }
  }

  // Entries of the same millisecond share a stamp: made once. Under `mutex`.
  const std::string& stampOf(const boost::posix_time::ptime& time) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    if (time.is_special()) {
      haveStamp_ = false;
      lastStamp_ = LogUtil::makeStampString(time);
      return lastStamp_;
    }
    const long long perMs = boost::posix_time::time_duration::ticks_per_second() / 1000;
    const long long ticks = (time - epoch).ticks();
    const long long ms = ticks >= 0 ? ticks / perMs : -((-ticks + perMs - 1) / perMs);
    if (!haveStamp_ || ms != lastStampMs_) {
      lastStamp_ = LogUtil::makeStampString(time);
      lastStampMs_ = ms;
      haveStamp_ = true;
    }
    return lastStamp_;
  }

  // More than the limit waiting: all of it goes, and is counted for the report.
  void dropAboveLimit() {
    const unsigned long long n = queue.clear_if_larger(LogOutputImpl::MAX_QUEUE_SIZE);
    if (n != 0) dropped.fetch_add(n);
  }

  // Writes what was dropped since the last report straight to the outputs: a report waiting in
  // the queue could itself be dropped by the next clear.
  void reportDrops() {
    const unsigned long long lost = dropped.exchange(0);
    if (lost == 0) return;
    boost::shared_ptr<LogEntry> report;
    LogMask* record = LogHandle::recordOf(Log::LOG);
    if (record && record->enabled(LogMask::INFO)) {
      Log line(__FILE__, __LINE__, LogMask::INFO, record);
      line.getEntry() << "Log queue cleared since it was larger than maximum allowed queue size "
                      << LogOutputImpl::MAX_QUEUE_SIZE << " the size was " << lost;
      report = line.take();
    }
    if (report) write(*report);
  }

  void push(boost::shared_ptr<LogEntry> entry) {
    queue.push(std::move(entry));
    // Before the start nothing is written: the backlog is bounded as the thread bounds it.
    if (!started.load()) dropAboveLimit();
    State s = getState();
    if (s == State::Initial || s == State::Threaded || s == State::StopRequested) return;
    if (!started.load()) {
      setState(State::Unbuffered);
      return;
    }
    boost::recursive_mutex::scoped_lock lock(mutex);
    reportDrops();
    boost::shared_ptr<LogEntry> next;
    while (queue.cleanup_pop(next)) {
      if (next) write(*next);
      next.reset();
    }
    changeState(State::ThreadLeft, State::Unbuffered);
  }

  std::vector<LogOutput*> adapters;
  boost::recursive_mutex mutex;
  std::atomic<bool> started{false};
  std::atomic<bool> reportActivity;
  LogOutput* cout = nullptr;
  concurrent_queue_boost<boost::shared_ptr<LogEntry>> queue;
  const unsigned long long step_ = 10;
  unsigned long long max_ = 10;
  // Entries dropped and not yet reported; drops add up until a report is written.
  std::atomic<unsigned long long> dropped{0};
  TrelkBasicThread* thread = nullptr;

 private:
  static constexpr size_t kEntriesPerLock = 64;
  bool haveStamp_ = false;
  long long lastStampMs_ = 0;
  std::string lastStamp_;
  std::atomic<State> state{State::Initial};
};

using State = LogOutputCore::State;

// ---------------------------------------------------------------------------------------------
// LogOutputImpl

LogOutputIf* LogOutputIf::factory(bool reportActivity) { return new LogOutputImpl(reportActivity); }

const std::string& LogOutputImpl::startupTime() {
  static const std::string stamp = [] {
    std::string s;
    Log::makeTimeStamp(s);
    return s;
  }();
  return stamp;
}

LogOutputImpl::LogOutputImpl(bool reportActivity) : core_(new LogOutputCore(reportActivity)) {
  startupTime();
}

LogOutputImpl::~LogOutputImpl() {
  LogOutputCore& c = *core_;
  c.reportActivity.store(false);
  c.started.store(true);
  // Not under `mutex`: a stuck output holds it, and this wait must stay bounded. Nothing else
  // reaches the output once its destruction has begun.
  TrelkBasicThread* thread = nullptr;
  std::swap(thread, c.thread);
  bool joined = true;
  if (thread) {
    if (c.changeState(State::Threaded, State::StopRequested)) c.push(boost::shared_ptr<LogEntry>());
    if (thread->get_id() == boost::this_thread::get_id()) {
      // Dropped by an entry the log thread itself logged: it leaves its loop once this returns,
      // writes what is left and, holding its own reference to the core, frees the outputs last.
      thread->detach();
      delete thread;
      c.queue.stop();
      return;
    }
    // The outputs are deleted below: only after the thread is gone.
    joined = !thread->joinable() ||
             thread->try_join_for(boost::posix_time::milliseconds(g_shutdownWaitMs.load()), nullptr);
    if (joined) {
      delete thread;
    } else {
      std::fputs("log thread did not stop in time; its outputs stay with it\n", stderr);
      keepUntilExit(thread);
    }
  }
  c.queue.stop();
  if (!joined) return;  // the thread's reference keeps the core, and so the outputs, alive
  // Entries pushed after the thread left are written before the outputs go.
  c.push(boost::shared_ptr<LogEntry>());
}

int LogOutputImpl::state() const { return static_cast<int>(core_->getState()); }

bool LogOutputImpl::start() {
  LogOutputCore& c = *core_;
  bool expected = false;
  if (!c.started.compare_exchange_strong(expected, true)) return false;
  if (c.changeState(State::Initial, State::Threaded)) {
    boost::shared_ptr<LogOutputCore> core = core_;
    TrelkBasicThread* thread = new TrelkBasicThread();
    boost::recursive_mutex::scoped_lock lock(c.mutex);
    if (thread->start_thread("LogThread", [core](const std::string& name) { core->run(name); })) {
      c.thread = thread;
    } else {
      // Without a thread nothing would ever be written: every push writes instead.
      delete thread;
      c.setState(State::Unbuffered);
      c.push(boost::shared_ptr<LogEntry>());
    }
  }
  return true;
}

bool LogOutputImpl::install(LogOutput* output, bool start, const char* file, int line) {
  LogOutputCore& c = *core_;
  if (output) {
    boost::recursive_mutex::scoped_lock lock(c.mutex);
    auto it = std::find(c.adapters.begin(), c.adapters.end(), output);
    if (it != c.adapters.end()) {
      if (c.reportActivity.load()) {
        TLOG_REC(LogHandle::recordOf(Log::LOG), LogMask::TRACE)
            << "Log Adapter installation ignored (duplicate): " << output->name();
      }
    } else {
      c.adapters.push_back(output);
      if (c.reportActivity.load() && Log::enabled(Log::LOG, LogMask::INFO)) {
        Log entry(file, line, LogMask::INFO, LogHandle::recordOf(Log::LOG));
        entry.getEntry() << "Log Adapter [" << (c.adapters.size() - 1) << "," << output->name()
                         << "] installed"
                         << " to " << output->persistentName();
      }
    }
  }
  if (start && this->start() && c.reportActivity.load()) {
    TLOG_M(LOG, LogMask::INFO) << "Log Adapters activated";
  }
  return true;
}

bool LogOutputImpl::uninstall(LogOutput* output, const char*, int) {
  LogOutputCore& c = *core_;
  boost::recursive_mutex::scoped_lock lock(c.mutex);
  auto it = std::find(c.adapters.begin(), c.adapters.end(), output);
  if (it == c.adapters.end()) {
    if (c.reportActivity.load() && output) {
      TLOG_M(LOG, LogMask::TRACE) << "Log Adapter uninstallation failed: " << output->name();
    }
    return false;
  }
  c.adapters.erase(it);
  if (c.reportActivity.load())
    TLOG_M(LOG, LogMask::INFO) << "Log Adapter uninstalled: " << output->name();
  return true;
}

LogOutput* LogOutputImpl::uninstallById(uint64_t id, const char* file, int line) {
  LogOutputCore& c = *core_;
  boost::recursive_mutex::scoped_lock lock(c.mutex);
  auto it = std::find_if(c.adapters.begin(), c.adapters.end(),
                         [id](const LogOutput* o) { return o->id() == id; });
  if (it == c.adapters.end()) return nullptr;
  LogOutput* output = *it;
  return uninstall(output, file, line) ? output : nullptr;
}

void LogOutputImpl::push(boost::shared_ptr<LogEntry> entry) { core_->push(std::move(entry)); }

bool LogOutputImpl::installCout(bool start, const char* file, int line) {
  LogOutputCore& c = *core_;
  // Held across the install, so a concurrent uninstallCout never deletes the console half-way.
  boost::recursive_mutex::scoped_lock lock(c.mutex);
  if (c.cout) return true;
  c.cout = new LogOutputCout();
  return install(c.cout, start, file, line);
}

bool LogOutputImpl::uninstallCout(const char* file, int line) {
  LogOutputCore& c = *core_;
  boost::recursive_mutex::scoped_lock lock(c.mutex);
  if (!c.cout) return true;
  LogOutput* out = c.cout;
  c.cout = nullptr;
  bool removed = uninstall(out, file, line);
  delete out;
  return removed;
}

LogOutput* LogOutputImpl::getCout() {
  boost::recursive_mutex::scoped_lock lock(core_->mutex);
  return core_->cout;
}

void LogOutputImpl::useUnbufferedLog() {
  LogOutputCore& c = *core_;
  if (c.changeState(State::Initial, State::Unbuffered)) {
    TLOG_M(LOG, LogMask::INFO) << "Unbuffered logging enforced";
    return;
  }
  if (!c.changeState(State::Threaded, State::StopRequested)) {
    // Another thread is switching: wait for it, so that this caller's next push writes at once.
    for (int i = 0; i < kUnbufferedWaitSteps && c.getState() != State::Unbuffered; ++i) sleepMs(10);
    return;
  }
  c.push(boost::shared_ptr<LogEntry>());
  for (int i = 0; i < kUnbufferedWaitSteps && c.getState() <= State::StopRequested; ++i)
    sleepMs(10);
  c.push(boost::shared_ptr<LogEntry>());
  TLOG_M(LOG, LogMask::INFO) << "Unbuffered logging enforced";
  for (int i = 0; i < kUnbufferedWaitSteps && c.getState() != State::Unbuffered; ++i) sleepMs(10);
}

void LogOutputImpl::getAdapters(std::vector<Log::LogAdapterId>& list) {
  boost::recursive_mutex::scoped_lock lock(core_->mutex);
  for (LogOutput* o : core_->adapters)
    list.push_back(Log::LogAdapterId{o->name(), o->persistentName()});
}

}  // namespace trelk

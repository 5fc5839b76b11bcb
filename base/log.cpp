/*
 * Builds log entries with a fixed header and keeps the masks of enabled levels per module. A Log
 * object takes an entry from its thread's cache, the shared pool or the heap, collects the text
 * and hands it over in its destructor to the current LogImpl, which pushes it to the output it
 * owns. Handles are counted in a holder that the first one creates and the last one removes; start
 * and stop change the LogImpl inside it. Callers work on a shared copy of that pointer, so
 * stopping cannot destroy it under them. The masks are static, but a new LogImpl resets them.
 */
#include "base/log_impl.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "base/logoutput.h"
#include "base/text_helpers.h"

namespace trelk {

namespace LogStr {
// These names must stay lower case, because Log::convert() lowercases its input before comparing.
// At five characters or fewer they also fit the level column of the header.
const char* const FATAL = "fatal";
const char* const ERROR = "error";
const char* const WARN = "warn";
const char* const INFO = "info";
const char* const DEBUG = "debug";
const char* const TRACE = "trace";
const char* const LOG = "log";
const char* const ADMIN = "admin";
const char* const ADVRB = "advrb";
const char* const ADERR = "aderr";
const char* const THRD = "thrd";
const char* const STATE = "state";
const char* const QUEUE = "queue";
const char* const VERB1 = "verb1";
const char* const VERB2 = "verb2";
const char* const USER1 = "user1";
const char* const USER2 = "user2";
const char* const USER3 = "user3";
const char* const USER4 = "user4";
const char* const TRFFC = "trffc";
const char* const FORCD = "forcd";
const char* const ALL = "all";
const char* const NONE = "none";
}  // namespace LogStr

namespace detail {
std::atomic<bool> g_logRunning{false};
// Constant-initialised and trivially destructible: usable from every static initialiser and
// destructor of the process.
LogMask g_logRecords[Log::MODULE_COUNT] = {
    {"CONFIG", {0}},     {"LOG", {0}},       {"DEFAULT", {0}},   {"MEMORY", {0}},
    {"STUN", {0}},       {"UDT", {0}},       {"ACL", {0}},       {"APP_TEST", {0}},
    {"CRYPTO", {0}},     {"FACADE", {0}},    {"FRAMING", {0}},   {"STREAM", {0}},
    {"TRANSCEIVE", {0}}, {"PROTOCOL", {0}},  {"PIGGYBACK", {0}}, {"MICROPROTO", {0}},
    {"DISCOVERY", {0}},  {"SFTP", {0}},      {"AUTOMATA", {0}},  {"AUTOMATLST", {0}},
    {"MESSAGE", {0}},    {"TIMER", {0}},     {"FALLBACK", {0}},  {"GATEWAY", {0}},
    {"TUNNEL", {0}},     {"INSTALLER", {0}}, {"IEPLUGIN", {0}},  {"BROWSER", {0}},
    {"CONNECTION", {0}}, {"APP", {0}},       {"PERF", {0}},      {"API", {0}},
};
}  // namespace detail

namespace {

struct LevelName {
  LogMask::log_t value;
  const char* name;
};

const LevelName kLevelNames[] = {
    {LogMask::FATAL, LogStr::FATAL}, {LogMask::ERR, LogStr::ERROR},
    {LogMask::WARN, LogStr::WARN},   {LogMask::INFO, LogStr::INFO},
    {LogMask::DBG, LogStr::DEBUG},   {LogMask::TRACE, LogStr::TRACE},
    {LogMask::LOG, LogStr::LOG},     {LogMask::ADMIN, LogStr::ADMIN},
    {LogMask::ADVRB, LogStr::ADVRB}, {LogMask::ADERR, LogStr::ADERR},
    {LogMask::THRD, LogStr::THRD},   {LogMask::STATE, LogStr::STATE},
    {LogMask::QUEUE, LogStr::QUEUE}, {LogMask::VERB1, LogStr::VERB1},
    {LogMask::VERB2, LogStr::VERB2}, {LogMask::USER1, LogStr::USER1},
    {LogMask::USER2, LogStr::USER2}, {LogMask::USER3, LogStr::USER3},
    {LogMask::USER4, LogStr::USER4}, {LogMask::TRFFC, LogStr::TRFFC},
    {LogMask::FORCD, LogStr::FORCD}, {LogMask::ALL, LogStr::ALL},
    {LogMask::NONE, LogStr::NONE},
};

// Severities form a scale and act as a threshold; the other types are independent bits that are
// switched one by one.
bool isSeverity(LogMask::log_t level) {
  return level == LogMask::FATAL || level == LogMask::ERR || level == LogMask::WARN ||
         level == LogMask::INFO || level == LogMask::DBG || level == LogMask::TRACE ||
         level == LogMask::LOG;
}

// The severity bits in force once `level` is enabled (threshold semantics; trace and log add thrd).
LogMask::log_t enabledSeverities(LogMask::log_t level) {
  // Sets the bit of `level` and all bits below it: 0x8 gives (0x8 << 1) - 1 = 0xF. This works
  // because a more severe level has a lower bit.
  LogMask::log_t bits = (level << 1) - 1;
  if (level >= LogMask::TRACE) bits |= LogMask::THRD;
  return bits;
}

// The next more severe level; 0 ("none") for fatal.
LogMask::log_t moreSevere(LogMask::log_t level) { return level >> 1; }

// The native thread identifier as 16 lowercase hexadecimal digits, made once per thread.
const char* threadIdText() {
  // An empty first character means this thread has not made its text yet. The 17 bytes hold 16
  // digits and the terminator, and the returned pointer is valid while the thread lives.
  thread_local char text[17] = {0};
  if (text[0] == 0) {
    std::snprintf(text, sizeof text, "%016llx",
                  static_cast<unsigned long long>(
                      reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()))));
  }
  return text;
}

// Fills with underscores on the left when `right` is set, else on the right: "STREAM" in width 10
// becomes "____STREAM", "info" in width 5 becomes "info_". A longer text is written whole, not
// cut.
void appendPadded(LogText& os, const char* text, size_t width, bool right) {
  const size_t len = std::char_traits<char>::length(text);
  const size_t pad = len < width ? width - len : 0;
  if (right) os.append(pad, '_');
  os.append(text, len);
  if (!right) os.append(pad, '_');
}

void append(LogText& os, const char* text) { os.append(text, std::char_traits<char>::length(text)); }

// Header length up to which blanks are added, so that messages line up; a longer header is
// followed by its message at once.
constexpr size_t kHeaderPadTo = 76;

}  // namespace

const char* LogMask::name(log_t level) {
  for (const LevelName& n : kLevelNames) {
    if (n.value == level) return n.name;
  }
  return "????";
}

// ---------------------------------------------------------------------------------------------
// LogImpl

LogMask::log_t LogImpl::defaultMask(int module) {
  // The two values differ in bit 0x8 alone, which CONFIG and LOG have on from the start.
  return (module == Log::CONFIG || module == Log::LOG) ? 0x10F : 0x107;
}

LogImpl::LogImpl() : output_(LogOutputIf::factory(true)) {
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    // Runs for each new LogImpl, so masks changed before a stop are back at their defaults after
    // the next start. Relaxed order is enough because a mask is just a filter and publishes no
    // other data.
    detail::g_logRecords[i].mask.store(defaultMask(i), std::memory_order_relaxed);
  }
}

LogImpl::~LogImpl() { delete output_; }

// Returns whether `level` was on before the call. A severity replaces the whole severity part, so
// enabling can also reduce output: with severity bits 0xF in force, enabling 0x4 leaves 0x7. Any
// other type just adds its bit.
bool LogImpl::enable(LogMask* record, LogMask::log_t level, const char* file, int line,
                     bool report) {
  // Keeps two changes from overwriting each other between load and store. Readers of the mask do
  // not take this lock.
  boost::mutex::scoped_lock lock(mutex_);
  LogMask::log_t old = record->mask.load(std::memory_order_relaxed);
  LogMask::log_t now =
      isSeverity(level) ? ((old & ~LogMask::SEVERITIES) | enabledSeverities(level)) : (old | level);
  if (now != old) {
    record->mask.store(now, std::memory_order_relaxed);
    // Runs with mutex_ held. The mutex is not recursive, so nothing on the path from logChange()
    // to insert() may lock it or change a mask through this class.
    if (report) logChange(record->moduleName, level, true, file, line);
  }
  return (old & level) != 0;
}

bool LogImpl::disable(LogMask* record, LogMask::log_t level, const char* file, int line,
                      bool report) {
  boost::mutex::scoped_lock lock(mutex_);
  LogMask::log_t old = record->mask.load(std::memory_order_relaxed);
  LogMask::log_t now;
  if (isSeverity(level)) {
    // Disabling a severity also turns off the less severe ones: for 0x8 the next level is 0x4 and
    // (0x4 << 1) - 1 = 0x7 stays. For fatal nothing is left to keep, and without the test for 0
    // the subtraction would set every bit.
    LogMask::log_t keep = moreSevere(level);
    now = (old & ~LogMask::SEVERITIES) | (keep ? (keep << 1) - 1 : 0);
  } else {
    now = old & ~level;
  }
  if (now != old) {
    record->mask.store(now, std::memory_order_relaxed);
    if (report) logChange(record->moduleName, level, false, file, line);
  }
  return (old & level) != 0;
}

// Returns the first record of a range and sets `end` one past its last. Null means that the level
// or the module is unknown; `end` is then left unset.
LogMask* LogImpl::find(const std::string& module, const std::string& level, LogMask::log_t* parsed,
                       LogMask** end) {
  if (!Log::convert(level, parsed)) return nullptr;
  LogMask* records = detail::g_logRecords;
  if (module == "*") {
    *end = records + Log::MODULE_COUNT;
    // The range for "*" starts at DEFAULT, so the records ahead of it keep their masks; they have
    // to be named to be changed.
    return records + Log::DEFAULT;
  }
  std::string upper = to_uppercase(module);
  // The first record whose name equals the text, or is the beginning of it, wins, so table order
  // matters: APP_TEST stands ahead of APP, otherwise the text "app_test" would end at APP. An
  // empty text matches nothing.
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    if (upper.compare(0, std::string::npos, records[i].moduleName, 0, std::string::npos) == 0 ||
        upper.rfind(records[i].moduleName, 0) == 0) {
      *end = records + i + 1;
      return records + i;
    }
  }
  return nullptr;
}

void LogImpl::logChange(const char* moduleName, LogMask::log_t level, bool enabled,
                        const char* file, int line) {
  LogMask* rec = &detail::g_logRecords[Log::LOG];
  // Mask changes are announced under the LOG module, so turning info off there silences these
  // reports for all modules.
  if (!rec->enabled(LogMask::INFO)) return;
  // The entry is handed over when this object is destroyed at the end of the function, after the
  // text below has been added.
  Log entry(file, line, LogMask::INFO, rec);
  std::ostream& os = entry.getEntry();
  std::string modulePart = std::string(moduleName) == "*" ? std::string("all modules")
                                                          : std::string("module ") + moduleName;
  if (isSeverity(level)) {
    os << "Log level in " << modulePart
       << " set to: " << LogMask::name(enabled ? level : moreSevere(level));
  } else {
    os << "Log in " << modulePart << (enabled ? " enabled for type: " : " disabled for type: ")
       << LogMask::name(level);
  }
}

// Takes no lock of this class, which is what lets logChange() come here while enable() or
// disable() holds mutex_.
void LogImpl::insert(boost::shared_ptr<LogEntry> entry) { output_->push(std::move(entry)); }

void LogImpl::dumpMasks() {
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    LogMask& rec = detail::g_logRecords[i];
    // setw applies to the module name alone, while std::hex stays in force, so the mask at the end
    // is hexadecimal as well.
    TLOG_REC(LogHandle::recordOf(Log::DEFAULT), LogMask::INFO)
        << std::setw(10) << std::setfill(' ') << rec.moduleName << " @ 0x" << std::hex
        << reinterpret_cast<uintptr_t>(&rec) << ": 0x" << rec.mask.load(std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------------------------------------
// Holder

LogImplSingleton* LogImplSingleton::logImplSingletonPtr__ = nullptr;

LogImplSingleton::LogImplSingleton() { start(); }

LogImplSingleton::~LogImplSingleton() { stop(); }

boost::shared_ptr<LogImpl> LogImplSingleton::current() {
  // Every statement comes here: an atomic copy, not a mutex every logging thread queues on.
  return boost::atomic_load(&impl_);
}

void LogImplSingleton::start() {
  boost::mutex::scoped_lock lock(implMutex_);
  // A second start is a no-op: the running LogImpl, its output and the current masks stay as they
  // are.
  if (boost::atomic_load(&impl_)) return;
  boost::atomic_store(&impl_, boost::shared_ptr<LogImpl>(new LogImpl()));
  // Raised after the pointer is in place, so that a statement which sees the flag has a LogImpl to
  // go to; stop() lowers it before taking the pointer away.
  detail::g_logRunning.store(true, std::memory_order_release);
}

void LogImplSingleton::stop() {
  // Declared outside the locked block so that the LogImpl destructor, which deletes the output,
  // does not run while implMutex_ is held.
  boost::shared_ptr<LogImpl> dropped;
  {
    boost::mutex::scoped_lock lock(implMutex_);
    detail::g_logRunning.store(false, std::memory_order_release);
    dropped = boost::atomic_exchange(&impl_, boost::shared_ptr<LogImpl>());
  }
  // Destroyed here unless a hand-over or an output operation still holds it.
}

// Empty before the first handle, after the last one and while the log is stopped, so callers must
// test the result.
boost::shared_ptr<LogImpl> currentLogImpl() {
  LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr__;
  return holder ? holder->current() : boost::shared_ptr<LogImpl>();
}

// ---------------------------------------------------------------------------------------------
// LogHandle

LogHandle::LogHandle(const char* file, int line, Log::module_t module)
    : file_(file), line_(line), module_(module) {
  // The first handle is made during static initialisation, on one thread.
  if (!LogImplSingleton::logImplSingletonPtr__)
    LogImplSingleton::logImplSingletonPtr__ = new LogImplSingleton();
  LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr__;
  boost::mutex::scoped_lock lock(holder->mutex);
  ++holder->count;
}

LogHandle::~LogHandle() {
  LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr__;
  if (!holder) return;
  bool last;
  {
    boost::mutex::scoped_lock lock(holder->mutex);
    // The decision is made under the lock, but the deletion waits until the lock is released,
    // since the mutex is a member of the holder being deleted.
    last = --holder->count == 0;
  }
  if (last) {
    // Cleared before the deletion: a statement logged while the holder's destructor stops the log
    // finds no holder and is dropped.
    LogImplSingleton::logImplSingletonPtr__ = nullptr;
    delete holder;
  }
}

void LogHandle::start() {
  if (LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr__) holder->start();
}

void LogHandle::stop() {
  if (LogImplSingleton* holder = LogImplSingleton::logImplSingletonPtr__) holder->stop();
}

bool LogHandle::enable(LogMask::log_t level, const char* file, int line) {
  return Log::enableEnum(module_, level, file, line);
}

bool LogHandle::disable(LogMask::log_t level, const char* file, int line) {
  return Log::disableEnum(module_, level, file, line);
}

bool LogHandle::install(LogOutput* output, bool start, const char* file, int line) {
  // The local copy keeps the LogImpl and its output alive until the call returns, even if another
  // thread stops the log meanwhile. The methods below follow the same pattern and return false or
  // null when no log is running.
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->output()->install(output, start, file, line);
}

bool LogHandle::uninstall(LogOutput* output, const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->output()->uninstall(output, file, line);
}

LogOutput* LogHandle::uninstallById(uint64_t id, const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl ? impl->output()->uninstallById(id, file, line) : nullptr;
}

bool LogHandle::installCout(bool start, const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->output()->installCout(start, file, line);
}

bool LogHandle::uninstallCout(const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->output()->uninstallCout(file, line);
}

LogOutput* LogHandle::getCout() {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl ? impl->output()->getCout() : nullptr;
}

void LogHandle::useUnbufferedLog() {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (impl) impl->output()->useUnbufferedLog();
}

// Points an existing handle to another source position and module. It makes no handle of its own,
// so the holder's count stays the same.
LogRegister::LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module) {
  handle.file_ = file;
  handle.line_ = line;
  handle.setModule(module);
}

// ---------------------------------------------------------------------------------------------
// Reused entries

namespace {

// Written entries wait here for a producer; never destroyed, so usable through the process's
// exit. Bounded by the backlog the log allows: a burst beyond it is freed.
constexpr size_t kPoolLimit = 10000;
// What a producer takes at once, and keeps at most, in its own cache.
constexpr size_t kCacheRefill = 32;

// Used as a stack: entries are added and taken at the back, so nothing has to be shifted while the
// lock is held.
struct EntryPool {
  boost::mutex mutex;
  std::vector<boost::shared_ptr<LogEntry>> entries;
};

EntryPool& entryPool() {
  static EntryPool* const pool = new EntryPool();
  return *pool;
}

// A producer's cache. Once the thread's destructors ran it is gone: a statement logged later
// (from another thread-local destructor) makes a new entry instead.
thread_local bool t_cacheGone = false;
struct EntryCache {
  std::vector<boost::shared_ptr<LogEntry>> entries;
  // The flag is a plain bool without a destructor, so it can still be read after this cache is
  // gone.
  ~EntryCache() { t_cacheGone = true; }
};
thread_local EntryCache t_cache;

}  // namespace

boost::shared_ptr<LogEntry> LogEntry::make(LogMask::log_t level,
                                           const boost::posix_time::ptime& time) {
  if (!t_cacheGone) {
    std::vector<boost::shared_ptr<LogEntry>>& mine = t_cache.entries;
    if (mine.empty()) {
      EntryPool& pool = entryPool();
      boost::mutex::scoped_lock lock(pool.mutex);
      // One lock serves up to 32 statements: from 80 pooled entries 32 are taken and 48 stay, from
      // 5 all are taken. With an empty pool the cache stays empty and the entry comes from the
      // heap.
      const size_t take = std::min(kCacheRefill, pool.entries.size());
      for (size_t i = 0; i < take; ++i) {
        mine.push_back(std::move(pool.entries.back()));
        pool.entries.pop_back();
      }
    }
    if (!mine.empty()) {
      boost::shared_ptr<LogEntry> entry = std::move(mine.back());
      mine.pop_back();
      // The log thread wrote the next one last: fetched meanwhile, it is at hand next time.
      if (!mine.empty()) {
        __builtin_prefetch(mine.back().get());
        mine.back()->text.prefetchBuffer();
      }
      // A reused entry still carries the level, time and text of its last use, so all three are
      // replaced here. A field added to LogEntry has to be reset here as well.
      entry->level = level;
      entry->time = time;
      entry->text.reset();
      return entry;
    }
  }
  return boost::make_shared<LogEntry>(level, time);
}

void LogEntry::recycle(std::vector<boost::shared_ptr<LogEntry>>& entries) {
  // Held elsewhere too (a caller kept a copy): not ours to reuse. Sorted out before the lock,
  // which producers wait on.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const boost::shared_ptr<LogEntry>& e) { return !e || e.use_count() != 1; }),
                entries.end());
  EntryPool& pool = entryPool();
  {
    boost::mutex::scoped_lock lock(pool.mutex);
    if (pool.entries.empty()) {
      // Exchanging the vectors passes on the whole batch in constant time, which keeps the lock
      // short for producers.
      pool.entries.swap(entries);
      // With 12000 entries the last 2000 go back to `entries`, to be freed after the lock is
      // released, and 10000 stay in the pool.
      if (pool.entries.size() > kPoolLimit) {
        entries.assign(std::make_move_iterator(pool.entries.begin() + kPoolLimit),
                       std::make_move_iterator(pool.entries.end()));
        pool.entries.resize(kPoolLimit);
      }
    } else {
      // The inner min keeps the unsigned subtraction from wrapping. With 9990 entries in the pool
      // and 30 arriving there is room for 10; the other 20 are freed.
      const size_t room = kPoolLimit - std::min(kPoolLimit, pool.entries.size());
      const size_t n = std::min(room, entries.size());
      pool.entries.insert(pool.entries.end(), std::make_move_iterator(entries.begin()),
                          std::make_move_iterator(entries.begin() + n));
    }
  }
  // Beyond the limit, or moved from: freed outside the lock.
  entries.clear();
}

boost::posix_time::ptime LogEntry::now() {
  // The offset to local time is looked up once a second per thread: the lookup takes a lock of
  // the C library that every logging thread would otherwise queue on.
  thread_local std::time_t lastSecond = -1;
  thread_local long offset = 0;
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::time_t second = static_cast<std::time_t>(us / 1000000);
  // Integer division rounds toward zero, so times before the epoch need a step down: -1500000
  // microseconds gives -1, corrected to -2.
  if (us < 0 && us % 1000000 != 0) --second;
  if (second != lastSecond) {
    std::tm local;
    // Nothing is cached on failure, so the next call tries the lookup again.
    if (localtime_r(&second, &local) == nullptr) return boost::posix_time::microsec_clock::local_time();
    offset = local.tm_gmtoff;
    lastSecond = second;
  }
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  // The offset is in seconds and is scaled to microseconds: 7200 adds 7200000000. The cast comes
  // first so that the product also fits where long has 32 bits.
  return epoch + boost::posix_time::microseconds(us + static_cast<long long>(offset) * 1000000);
}

// ---------------------------------------------------------------------------------------------
// Log entries

Log::Log(const char* file, int line, LogMask::log_t level, LogMask* record) {
  // Without a record there is no entry, and the destructor then does nothing. getEntry() must not
  // be used on such an object.
  if (!record) return;
  entry_ = LogEntry::make(level, LogEntry::now());
  // Standard output is installed before the entry is handed over in the destructor, so a fatal
  // message can appear there even if it was not installed before.
  if (level == LogMask::FATAL) LogHandle::installCout(true, file, line);
  LogText& os = entry_->text;
  append(os, " {");
  append(os, threadIdText());
  append(os, "} [");
  // The module column is 10 wide, the length of the longest names in the record table, such as
  // TRANSCEIVE; a longer name would shift the rest of the header.
  appendPadded(os, record->moduleName, 10, true);
  append(os, ",");
  appendPadded(os, LogMask::name(level), 5, false);
  append(os, "] ");
  append(os, file ? nameOnly(file) : "");
  char number[24];
  number[0] = '(';
  char* end = std::to_chars(number + 1, number + sizeof number - 3, line).ptr;
  std::char_traits<char>::copy(end, "): ", 3);
  os.append(number, static_cast<size_t>(end + 3 - number));
  if (os.size() < kHeaderPadTo) os.append(kHeaderPadTo - os.size(), ' ');
}

// Starts an entry without the header, so the text holds just what the caller adds. No module
// record is involved.
Log::Log()
    : entry_(LogEntry::make(static_cast<LogMask::log_t>(-1), LogEntry::now())) {}

Log::~Log() {
  // There is no entry when the constructor got no record or discard() was called.
  if (!entry_) return;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;  // logging stopped meanwhile: dropped
  // Buffering is switched off before the fatal entry is pushed, so that this entry is already
  // covered.
  if (entry_->level == LogMask::FATAL) impl->output()->useUnbufferedLog();
  // Moved, not copied: LogEntry::recycle() reuses an entry only when a single owner is left.
  impl->insert(std::move(entry_));
}

// Requires an entry: not valid after discard() or on an object built without a record.
std::ostream& Log::getEntry() { return entry_->text; }

void Log::discard() { entry_.reset(); }

void Log::makeTimeStamp(std::string& stamp) {
  stamp = LogUtil::makeStampString(LogEntry::now());
}

std::string LogUtil::quoted(const std::string& text) {
  // Limits how much of a caller's text reaches one log line; the full size is added so that the
  // cut is visible.
  if (text.size() <= MAX_QUOTED_LENGTH) return text;
  return text.substr(0, MAX_QUOTED_LENGTH) + "...[cut, " + std::to_string(text.size()) + " bytes]";
}

std::string LogUtil::makeStampString(const boost::posix_time::ptime& t) {
  // "%y%m%d-%H:%M:%S.%f" cut to milliseconds, without a facet: this runs once per written line.
  if (t.is_special()) return std::string(19, '?');
  boost::gregorian::date d = t.date();
  boost::posix_time::time_duration tod = t.time_of_day();
  // Ticks per second depend on how the Boost library was built, so the fraction is first brought
  // to microseconds.
  long long frac =
      tod.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
  // Exactly the 19 characters of the stamp, without a terminator; the length is therefore given
  // when the string is made.
  char buf[19];
  // Two digits of each field; out-of-range values cannot occur in a valid time.
  auto two = [&buf](int at, long long v) {
    v %= 100;
    if (v < 0) v = -v;
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, d.year() % 100);
  two(2, d.month());
  two(4, d.day());
  buf[6] = '-';
  two(7, tod.hours());
  buf[9] = ':';
  two(10, tod.minutes());
  buf[12] = ':';
  two(13, tod.seconds());
  buf[15] = '.';
  // Cuts and does not round: 123456 microseconds give 123, written as '1' here and "23" by the
  // call after it.
  const long long ms = (frac / 1000) % 1000;
  buf[16] = static_cast<char>('0' + ms / 100);
  two(17, ms % 100);
  return std::string(buf, 19);
}

// Ignores case and accepts "warning" besides "warn". On failure `level` is not touched, which the
// overload with a fallback relies on.
bool Log::convert(const std::string& text, LogMask::log_t* level) {
  std::string lower = to_lowercase(text);
  if (lower == "warning") {
    *level = LogMask::WARN;
    return true;
  }
  for (const LevelName& n : kLevelNames) {
    // These two have names for printing but cannot be chosen by text, so "none" is rejected like
    // an unknown word.
    if (n.value == LogMask::FORCD || n.value == LogMask::NONE) continue;
    if (lower == n.name) {
      *level = n.value;
      return true;
    }
  }
  return false;
}

LogMask::log_t Log::convert(const std::string& text, LogMask::log_t fallback) {
  LogMask::log_t level = fallback;
  convert(text, &level);
  return level;
}

bool Log::enabled(module_t module, LogMask::log_t level) {
  LogMask* rec = LogHandle::recordOf(module);
  return rec && rec->enabled(level);
}

// Returns whether the level was on before; false also when no log is running. `module` is used
// directly as an index and must be below MODULE_COUNT.
bool Log::enableEnum(module_t module, LogMask::log_t level, const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->enable(&detail::g_logRecords[module], level, file, line, true);
}

bool Log::disableEnum(module_t module, LogMask::log_t level, const char* file, int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  return impl && impl->disable(&detail::g_logRecords[module], level, file, line, true);
}

namespace {

void applyRange(const std::string& module, const std::string& level, bool enable, const char* file,
                int line) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;
  LogMask::log_t parsed = 0;
  LogMask* end = nullptr;
  LogMask* first = impl->find(module, level, &parsed, &end);
  if (!first) {
    TLOG_M(LOG, LogMask::ERR) << "Log enable parameters invalid: " << LogUtil::quoted(module) << " "
                              << LogUtil::quoted(level);
    return;
  }
  // For "*" the report per record is suppressed and one line for all modules follows the loop,
  // whether or not a mask changed.
  bool all = module == "*";
  for (LogMask* rec = first; rec != end; ++rec) {
    if (enable) {
      impl->enable(rec, parsed, file, line, !all);
    } else {
      impl->disable(rec, parsed, file, line, !all);
    }
  }
  if (all) impl->logChange("*", parsed, enable, file, line);
}

// Takes "module<separator>level", where a '!', '~' or '-' ahead of the level reverses the request:
// enabling "stun.!info" disables info for STUN, and disabling it enables info.
void applyText(const std::string& text, bool enable, const char* file, int line) {
  static const char kSeparators[] = {'.', '/', '_', '-', '+', '|', '&'};
  size_t sep = std::string::npos;
  // The order of this list decides, not the position in the text. "app_test.info" is split at '.',
  // but "app_test-info" at '_', giving module "app" and the unknown level "test-info". A module
  // name with an underscore therefore needs '.' or '/'.
  for (char c : kSeparators) {
    sep = text.find(c);
    if (sep != std::string::npos) break;
  }
  bool valid = sep != std::string::npos && sep + 1 < text.size();
  // Without a separator this wraps round to 0, which does no harm because `valid` is false then
  // and the value is not used.
  size_t levelStart = sep + 1;
  if (valid && (text[levelStart] == '!' || text[levelStart] == '~' || text[levelStart] == '-')) {
    enable = !enable;
    ++levelStart;
    // The marker alone is not enough: "stun.!" has no level left and is rejected, just as "stun."
    // is above.
    valid = levelStart < text.size();
  }
  if (!valid) {
    TLOG_M(LOG, LogMask::ERR) << "Log enable parameter invalid: " << LogUtil::quoted(text);
    return;
  }
  applyRange(text.substr(0, sep), text.substr(levelStart), enable, file, line);
}

}  // namespace

void Log::enableString(const std::string& text, const char* file, int line) {
  applyText(text, true, file, line);
}
void Log::disableString(const std::string& text, const char* file, int line) {
  applyText(text, false, file, line);
}

void Log::enableString2(const std::string& module, const std::string& level, const char* file,
                        int line) {
  applyRange(module, level, true, file, line);
}

void Log::disableString2(const std::string& module, const std::string& level, const char* file,
                         int line) {
  applyRange(module, level, false, file, line);
}

void Log::dumpMasks() {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (impl) impl->dumpMasks();
}

void Log::getAdapters(std::vector<LogAdapterId>& list) {
  // Cleared first, so the caller gets an empty list and no old content when no log is running.
  list.clear();
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (impl) impl->output()->getAdapters(list);
}

// ---------------------------------------------------------------------------------------------
// Saved masks

LogSetting::LogSetting(bool restoreOnDestroy) : restoreOnDestroy_(restoreOnDestroy) {
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;
  {
    // The same mutex as in enable() and disable(), so no mask changes while the set is copied.
    boost::mutex::scoped_lock lock(impl->mutex());
    for (int i = 0; i < Log::MODULE_COUNT; ++i) masks_[i] = detail::g_logRecords[i].mask.load();
  }
  // Stays false when no log was running at construction, and restore() then does nothing.
  saved_ = true;
  TLOG_M(LOG, LogMask::INFO) << "Complete Logmask saved";
}

LogSetting::~LogSetting() {
  if (restoreOnDestroy_) restore();
}

void LogSetting::restore() {
  if (!saved_) return;
  // Cleared at once, so an explicit restore is not repeated by the destructor, which would undo
  // mask changes made after it.
  restoreOnDestroy_ = false;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;
  {
    boost::mutex::scoped_lock lock(impl->mutex());
    // Writes the saved bits back directly instead of through enable(): the masks return exactly,
    // without threshold rules or a report per module, and changes made since the save are lost.
    for (int i = 0; i < Log::MODULE_COUNT; ++i) detail::g_logRecords[i].mask.store(masks_[i]);
  }
  TLOG_M(LOG, LogMask::INFO) << "Complete Logmask restored";
}

}  // namespace trelk

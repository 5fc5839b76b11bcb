#include "base/log_impl.h"

#include <pthread.h>

#include <cstdio>
#include <iomanip>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "base/logoutput.h"
#include "base/text_helpers.h"

namespace trelk {

namespace LogStr {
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

bool isSeverity(LogMask::log_t level) {
  return level == LogMask::FATAL || level == LogMask::ERR || level == LogMask::WARN ||
         level == LogMask::INFO || level == LogMask::DBG || level == LogMask::TRACE ||
         level == LogMask::LOG;
}

// The severity bits in force once `level` is enabled (threshold semantics; trace and log add thrd).
LogMask::log_t enabledSeverities(LogMask::log_t level) {
  LogMask::log_t bits = (level << 1) - 1;
  if (level >= LogMask::TRACE) bits |= LogMask::THRD;
  return bits;
}

// The next more severe level; 0 ("none") for fatal.
LogMask::log_t moreSevere(LogMask::log_t level) { return level >> 1; }

// The native thread identifier as 16 lowercase hexadecimal digits.
void writeThreadId(std::ostream& os) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(
                    reinterpret_cast<uintptr_t>(reinterpret_cast<void*>(pthread_self()))));
  os << buf;
}

void writePadded(std::ostream& os, const char* text, size_t width, bool right) {
  size_t len = std::char_traits<char>::length(text);
  if (right) {
    for (size_t i = len; i < width; ++i) os.put('_');
    os << text;
  } else {
    os << text;
    for (size_t i = len; i < width; ++i) os.put('_');
  }
}

constexpr std::streamoff kHeaderPadTo = 76;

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
  return (module == Log::CONFIG || module == Log::LOG) ? 0x10F : 0x107;
}

LogImpl::LogImpl() : output_(LogOutputIf::factory(true)) {
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    detail::g_logRecords[i].mask.store(defaultMask(i), std::memory_order_relaxed);
  }
}

LogImpl::~LogImpl() { delete output_; }

bool LogImpl::enable(LogMask* record, LogMask::log_t level, const char* file, int line,
                     bool report) {
  boost::mutex::scoped_lock lock(mutex_);
  LogMask::log_t old = record->mask.load(std::memory_order_relaxed);
  LogMask::log_t now =
      isSeverity(level) ? ((old & ~LogMask::SEVERITIES) | enabledSeverities(level)) : (old | level);
  if (now != old) {
    record->mask.store(now, std::memory_order_relaxed);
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

LogMask* LogImpl::find(const std::string& module, const std::string& level, LogMask::log_t* parsed,
                       LogMask** end) {
  if (!Log::convert(level, parsed)) return nullptr;
  LogMask* records = detail::g_logRecords;
  if (module == "*") {
    *end = records + Log::MODULE_COUNT;
    return records + Log::DEFAULT;
  }
  std::string upper = to_uppercase(module);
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
  if (!rec->enabled(LogMask::INFO)) return;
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

void LogImpl::insert(const boost::shared_ptr<LogEntry>& entry) { output_->push(entry); }

void LogImpl::dumpMasks() {
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    LogMask& rec = detail::g_logRecords[i];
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
  boost::mutex::scoped_lock lock(implMutex_);
  return impl_;
}

void LogImplSingleton::start() {
  boost::mutex::scoped_lock lock(implMutex_);
  if (impl_) return;
  impl_.reset(new LogImpl());
  detail::g_logRunning.store(true, std::memory_order_release);
}

void LogImplSingleton::stop() {
  boost::shared_ptr<LogImpl> dropped;
  {
    boost::mutex::scoped_lock lock(implMutex_);
    detail::g_logRunning.store(false, std::memory_order_release);
    dropped.swap(impl_);
  }
  // Destroyed here unless a hand-over or an output operation still holds it.
}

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
    last = --holder->count == 0;
  }
  if (last) {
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

LogRegister::LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module) {
  handle.file_ = file;
  handle.line_ = line;
  handle.setModule(module);
}

// ---------------------------------------------------------------------------------------------
// Log entries

Log::Log(const char* file, int line, LogMask::log_t level, LogMask* record) {
  if (!record) return;
  entry_ = boost::make_shared<LogEntry>(level, boost::posix_time::microsec_clock::local_time());
  if (level == LogMask::FATAL) LogHandle::installCout(true, file, line);
  std::ostream& os = entry_->text;
  os << " {";
  writeThreadId(os);
  os << "} [";
  writePadded(os, record->moduleName, 10, true);
  os << ",";
  writePadded(os, LogMask::name(level), 5, false);
  os << "] " << (file ? nameOnly(file) : "") << "(" << line << "): ";
  if (os) {
    std::streamoff len = os.tellp();
    for (; len >= 0 && len < kHeaderPadTo; ++len) os.put(' ');
  }
}

Log::Log()
    : entry_(boost::make_shared<LogEntry>(static_cast<LogMask::log_t>(-1),
                                          boost::posix_time::microsec_clock::local_time())) {}

Log::~Log() {
  if (!entry_) return;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;  // logging stopped meanwhile: dropped
  if (entry_->level == LogMask::FATAL) impl->output()->useUnbufferedLog();
  impl->insert(entry_);
}

std::ostream& Log::getEntry() { return entry_->text; }

void Log::discard() { entry_.reset(); }

void Log::makeTimeStamp(std::string& stamp) {
  stamp = LogUtil::makeStampString(boost::posix_time::microsec_clock::local_time());
}

std::string LogUtil::quoted(const std::string& text) {
  if (text.size() <= MAX_QUOTED_LENGTH) return text;
  return text.substr(0, MAX_QUOTED_LENGTH) + "...[cut, " + std::to_string(text.size()) + " bytes]";
}

std::string LogUtil::makeStampString(const boost::posix_time::ptime& t) {
  // "%y%m%d-%H:%M:%S.%f" cut to milliseconds, without a facet: this runs once per written line.
  if (t.is_special()) return std::string(19, '?');
  boost::gregorian::date d = t.date();
  boost::posix_time::time_duration tod = t.time_of_day();
  long long frac =
      tod.fractional_seconds() * 1000000LL / boost::posix_time::time_duration::ticks_per_second();
  // Room for seven ints of any value and the four separators: the stamp itself is 19
  // characters, but a buffer sized for the worst case leaves nothing for the compiler to flag.
  char buf[7 * 11 + 4 + 1];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d-%02d:%02d:%02d.%03d",
                static_cast<int>(d.year() % 100), static_cast<int>(d.month()),
                static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(frac / 1000));
  return std::string(buf, 19);
}

bool Log::convert(const std::string& text, LogMask::log_t* level) {
  std::string lower = to_lowercase(text);
  if (lower == "warning") {
    *level = LogMask::WARN;
    return true;
  }
  for (const LevelName& n : kLevelNames) {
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

void applyText(const std::string& text, bool enable, const char* file, int line) {
  static const char kSeparators[] = {'.', '/', '_', '-', '+', '|', '&'};
  size_t sep = std::string::npos;
  for (char c : kSeparators) {
    sep = text.find(c);
    if (sep != std::string::npos) break;
  }
  bool valid = sep != std::string::npos && sep + 1 < text.size();
  size_t levelStart = sep + 1;
  if (valid && (text[levelStart] == '!' || text[levelStart] == '~' || text[levelStart] == '-')) {
    enable = !enable;
    ++levelStart;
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
    boost::mutex::scoped_lock lock(impl->mutex());
    for (int i = 0; i < Log::MODULE_COUNT; ++i) masks_[i] = detail::g_logRecords[i].mask.load();
  }
  saved_ = true;
  TLOG_M(LOG, LogMask::INFO) << "Complete Logmask saved";
}

LogSetting::~LogSetting() {
  if (restoreOnDestroy_) restore();
}

void LogSetting::restore() {
  if (!saved_) return;
  restoreOnDestroy_ = false;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  if (!impl) return;
  {
    boost::mutex::scoped_lock lock(impl->mutex());
    for (int i = 0; i < Log::MODULE_COUNT; ++i) detail::g_logRecords[i].mask.store(masks_[i]);
  }
  TLOG_M(LOG, LogMask::INFO) << "Complete Logmask restored";
}

}  // namespace trelk

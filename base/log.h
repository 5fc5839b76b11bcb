#pragma once
// The engine's log API: modules with level masks, per-file handles and log entries.
//
// A statement is written as
//     TLOG_INFO << "connected to " << host;
// and costs one atomic load and one mask test when its level is disabled: the entry, its header
// and every insertion happen only after the test passed.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

namespace trelk {

class LogEntry;
class LogOutput;

// Names of the level and category bits.
namespace LogStr {
extern const char* const FATAL;
extern const char* const ERROR;
extern const char* const WARN;
extern const char* const INFO;
extern const char* const DEBUG;
extern const char* const TRACE;
extern const char* const LOG;
extern const char* const ADMIN;
extern const char* const ADVRB;
extern const char* const ADERR;
extern const char* const THRD;
extern const char* const STATE;
extern const char* const QUEUE;
extern const char* const VERB1;
extern const char* const VERB2;
extern const char* const USER1;
extern const char* const USER2;
extern const char* const USER3;
extern const char* const USER4;
extern const char* const TRFFC;
extern const char* const FORCD;
extern const char* const ALL;
extern const char* const NONE;
}  // namespace LogStr

// One module's record: its name and the bits enabled in it. Records live for the whole process,
// so a pointer obtained by a statement stays valid even when logging is stopped meanwhile.
struct LogMask {
  typedef uint32_t log_t;

  // Severity levels (most severe first), then independent categories.
  static constexpr log_t FATAL = 0x1;
  static constexpr log_t ERR = 0x2;
  static constexpr log_t WARN = 0x4;
  static constexpr log_t INFO = 0x8;
  static constexpr log_t DBG = 0x10;
  static constexpr log_t TRACE = 0x20;
  static constexpr log_t LOG = 0x40;
  static constexpr log_t ADMIN = 0x100;
  static constexpr log_t ADVRB = 0x200;
  static constexpr log_t ADERR = 0x400;
  static constexpr log_t THRD = 0x800;
  static constexpr log_t STATE = 0x1000;
  static constexpr log_t QUEUE = 0x2000;
  static constexpr log_t VERB1 = 0x4000;
  static constexpr log_t VERB2 = 0x8000;
  static constexpr log_t USER1 = 0x10000;
  static constexpr log_t USER2 = 0x20000;
  static constexpr log_t USER3 = 0x40000;
  static constexpr log_t USER4 = 0x80000;
  static constexpr log_t TRFFC = 0x100000;
  static constexpr log_t FORCD = 0x200000;
  static constexpr log_t ALL = 0xFFFFFFFFu;
  static constexpr log_t NONE = 0;
  static constexpr log_t SEVERITIES = 0x7F;

  // The name of a single value of the table above; "????" for anything else.
  static const char* name(log_t level);

  const char* moduleName;
  std::atomic<log_t> mask;

  bool enabled(log_t level) const { return (mask.load(std::memory_order_relaxed) & level) != 0; }
};

class Log {
 public:
  // clang-format off
  enum module_t {
    CONFIG, LOG, DEFAULT, MEMORY, STUN, UDT, ACL, APP_TEST, CRYPTO, FACADE, FRAMING,
    STREAM, TRANSCEIVE, PROTOCOL, PIGGYBACK, MICROPROTO, DISCOVERY, SFTP, AUTOMATA,
    AUTOMATLST, MESSAGE, TIMER, FALLBACK, GATEWAY, TUNNEL, INSTALLER, IEPLUGIN, BROWSER,
    CONNECTION, APP, PERF, API
  };
  // clang-format on
  static constexpr int MODULE_COUNT = 32;

  struct LogAdapterId {
    std::string name;
    std::string persistentName;
  };

  // Starts an entry with its line header; a null record creates none.
  Log(const char* file, int line, LogMask::log_t level, LogMask* record);
  // A bare entry of level -1 without header: the caller writes the whole text.
  Log();
  // Hands the entry to the log output.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The entry's text stream; valid only while an entry exists.
  std::ostream& getEntry();
  void discard();
  bool hasEntry() const { return static_cast<bool>(entry_); }
  // Takes the entry out unsent, for the log output to write it itself.
  boost::shared_ptr<LogEntry> take() { return std::move(entry_); }

  static void makeTimeStamp(std::string& stamp);
  // Column (from 0) at which the message of a padded line starts: 19 stamp + 76 header chars.
  static int widthFixed() { return 95; }

  // Level names: false and `*level` untouched when the name is unknown.
  static bool convert(const std::string& text, LogMask::log_t* level);
  static LogMask::log_t convert(const std::string& text, LogMask::log_t fallback);

  static bool enabled(module_t module, LogMask::log_t level);
  static bool enableEnum(module_t module, LogMask::log_t level, const char* file, int line);
  static bool disableEnum(module_t module, LogMask::log_t level, const char* file, int line);
  // Change texts such as "stun.debug", "*.trace" or "framing.!info".
  static void enableString(const std::string& text, const char* file, int line);
  static void disableString(const std::string& text, const char* file, int line);
  static void enableString2(const std::string& module, const std::string& level, const char* file,
                            int line);
  static void disableString2(const std::string& module, const std::string& level, const char* file,
                             int line);
  static void dumpMasks();
  static void getAdapters(std::vector<LogAdapterId>& list);

 private:
  boost::shared_ptr<LogEntry> entry_;
};

namespace detail {
// Set while a log implementation runs; the records themselves never go away.
extern std::atomic<bool> g_logRunning;
extern LogMask g_logRecords[Log::MODULE_COUNT];
}  // namespace detail

// One per source file, bound to that file's module. Also the way to start and stop logging and to
// install outputs.
class LogHandle {
 public:
  LogHandle(const char* file, int line, Log::module_t module);
  ~LogHandle();
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;

  void setModule(Log::module_t module) { module_ = module; }
  Log::module_t module() const { return module_; }

  // The running implementation's record of this handle's module; null while logging is stopped.
  LogMask* handle() const { return recordOf(module_); }
  static LogMask* recordOf(Log::module_t module) {
    return detail::g_logRunning.load(std::memory_order_acquire) ? &detail::g_logRecords[module]
                                                                : nullptr;
  }

  // A fresh implementation (default masks, new unstarted output) when none runs.
  static void start();
  // Drops the running implementation; its output writes what it holds and deletes its outputs.
  static void stop();

  bool enable(LogMask::log_t level, const char* file, int line);
  bool disable(LogMask::log_t level, const char* file, int line);

  // Output management; false (null) while logging is stopped. Installed outputs are owned by
  // the log until uninstalled.
  static bool install(LogOutput* output, bool start, const char* file, int line);
  static bool uninstall(LogOutput* output, const char* file, int line);
  // The installed output of that id (LogOutput::id), uninstalled and the caller's again; null
  // when logging is stopped or no such output is installed.
  static LogOutput* uninstallById(uint64_t id, const char* file, int line);
  static bool installCout(bool start, const char* file, int line);
  static bool uninstallCout(const char* file, int line);
  static LogOutput* getCout();
  static void useUnbufferedLog();

  const char* file() const { return file_; }
  int line() const { return line_; }

 private:
  friend class LogRegister;
  const char* file_;
  int line_;
  Log::module_t module_;
};

// Binds the file's handle to a module during static initialisation.
class LogRegister {
 public:
  LogRegister(LogHandle& handle, const char* file, int line, Log::module_t module);
};

namespace LogUtil {
std::string makeStampString(const boost::posix_time::ptime& t);
// Longest text from outside (a file, a caller) quoted whole in a log line.
constexpr size_t MAX_QUOTED_LENGTH = 200;
// `text`, or its first MAX_QUOTED_LENGTH bytes followed by "...[cut, N bytes]": a huge value
// must not become a huge log entry.
std::string quoted(const std::string& text);
}  // namespace LogUtil

// Writes a stack dump into the log at level forcd under LOG, whatever the masks. Returns 0.
int logStack(int maxFrames, const char* file, int line, const char* title, const char* prefix);

}  // namespace trelk

namespace {
// The file's own handle; TRELK_LOG_REGISTER binds it to a module other than DEFAULT.
::trelk::LogHandle trelk_log_handle(nullptr, 0, ::trelk::Log::DEFAULT);
}  // namespace

#define TRELK_LOG_REGISTER(module)                                              \
  namespace {                                                                   \
  ::trelk::LogRegister trelk_log_register(trelk_log_handle, __FILE__, __LINE__, \
                                          ::trelk::Log::module);                \
  }

// A statement on a given record pointer expression; nothing is built unless the mask test passes.
#define TLOG_REC(recordExpr, level)                                               \
  for (::trelk::LogMask* trelk_rec_ = (recordExpr);                               \
       trelk_rec_ != nullptr && trelk_rec_->enabled(level); trelk_rec_ = nullptr) \
  ::trelk::Log(__FILE__, __LINE__, (level), trelk_rec_).getEntry()

#define TLOG(level) TLOG_REC(trelk_log_handle.handle(), level)
// Logs under another module than the file's own.
#define TLOG_M(module, level) TLOG_REC(::trelk::LogHandle::recordOf(::trelk::Log::module), level)

#define TLOG_FATAL TLOG(::trelk::LogMask::FATAL)
#define TLOG_ERROR TLOG(::trelk::LogMask::ERR)
#define TLOG_WARN TLOG(::trelk::LogMask::WARN)
#define TLOG_INFO TLOG(::trelk::LogMask::INFO)
#define TLOG_DEBUG TLOG(::trelk::LogMask::DBG)
#define TLOG_TRACE TLOG(::trelk::LogMask::TRACE)

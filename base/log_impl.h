#pragma once
// Internals of the log: the entry, the running implementation and its process-wide holder.
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "base/log.h"

namespace trelk {

class LogOutputIf;

// The text of an entry: a stream over one string that grows in place and is read without a
// copy. Each insertion appends to the string's spare room; only a full buffer costs a call.
class LogText : public std::ostream {
 public:
  LogText() : std::ostream(nullptr) { rdbuf(&buf_); }
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;

  // What was written so far; valid until the next insertion.
  const std::string& str() { return buf_.str(); }
  size_t size() const { return buf_.size(); }
  void append(const char* data, size_t n) { buf_.append(data, n); }
  void append(size_t n, char c) { buf_.append(n, c); }
  // Asks the processor for the entry's buffer ahead of its use: the log thread reads entries
  // another thread wrote, and would otherwise wait for each of them.
  void prefetchBuffer() const { __builtin_prefetch(&buf_); }
  void prefetchText() const {
    const char* text = buf_.begin();
    __builtin_prefetch(text);
    __builtin_prefetch(text + 64);
  }
  // Empty, with the state and format of a new stream.
  void reset() {
    buf_.clear();
    std::ostream::clear();
    flags(std::ios_base::dec | std::ios_base::skipws);
    fill(' ');
    width(0);
    precision(6);
  }

 private:
  class Buffer : public std::streambuf {
   public:
    static constexpr size_t kInitial = 192;  // a header and a short message
    static constexpr size_t kKeep = 4096;

    const std::string& str() {
      // The string's size becomes what was written; the rest of its capacity stays reserved.
      const size_t n = size();
      text_.resize(n);
      reset(n);
      return text_;
    }
    size_t size() const { return static_cast<size_t>(pptr() - pbase()); }
    const char* begin() const { return pbase(); }
    // Empty again; a buffer grown large by one huge entry is given back.
    void clear() {
      if (text_.capacity() > kKeep) std::string().swap(text_);
      text_.resize(text_.capacity());
      reset(0);
    }
    void append(const char* data, size_t n) {
      reserve(n);
      std::char_traits<char>::copy(pptr(), data, n);
      advance(n);
    }
    void append(size_t n, char c) {
      reserve(n);
      std::char_traits<char>::assign(pptr(), n, c);
      advance(n);
    }

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      append(&ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
      if (n > 0) append(data, static_cast<size_t>(n));
      return n;
    }

   private:
    // Room for `n` more characters in the put area.
    void reserve(size_t n) {
      if (static_cast<size_t>(epptr() - pptr()) >= n) return;
      const size_t used = size();
      size_t room = text_.capacity() > kInitial ? text_.capacity() : kInitial;
      while (room < used + n) room *= 2;
      text_.resize(room);
      reset(used);
    }
    void reset(size_t used) {
      char* base = &text_[0];
      setp(base, base + text_.size());
      // pbump takes an int: move on in steps that fit.
      advance(used);
    }
    void advance(size_t n) {
      while (n != 0) {
        const int step = n > 0x40000000u ? 0x40000000 : static_cast<int>(n);
        pbump(step);
        n -= static_cast<size_t>(step);
      }
    }

    std::string text_;
  };

  Buffer buf_;
};

// One entry from its creation until the last output has printed it.
class LogEntry {
 public:
  LogEntry(LogMask::log_t level, const boost::posix_time::ptime& time) : level(level), time(time) {}
  LogMask::log_t level;
  boost::posix_time::ptime time;
  LogText text;

  // A fresh entry, reused from those the log thread wrote where it can: an entry costs no
  // allocation once the log runs, and is not freed on a thread other than where it was made.
  static boost::shared_ptr<LogEntry> make(LogMask::log_t level,
                                          const boost::posix_time::ptime& time);
  // Takes back the written entries that nothing else holds; `entries` ends empty.
  static void recycle(std::vector<boost::shared_ptr<LogEntry>>& entries);
  // The local time now, to the microsecond.
  static boost::posix_time::ptime now();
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
  void insert(boost::shared_ptr<LogEntry> entry);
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

/*
 * Checks the text and level of log entries as they reach an output, the log statements, the
 * handles and the stack dump. An entry is handed over when its Log object is destroyed and is read
 * back from a ScopedCaptureLog, so a test first waits for its text and then looks at the lines.
 * The expected headers are put together here from thread, module, level, file and line. Stopping
 * the log affects the whole process, so the tests that stop it start it again before they end.
 */
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <streambuf>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log_impl.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

std::string threadId() {
  // Room for sixteen hex digits and the closing zero. The id is that of the calling thread, so an
  // expected header has to be built on the thread that logged.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(pthread_self()));
  return buf;
}

// The header as a written entry must carry it, independent of the code under test.
std::string expectedHeader(const std::string& module, const std::string& level, const std::string& file, int line) {
  // Underscores pad the module on the left to ten characters and the level on the right to five:
  // "STUN" and "info" give "______STUN,info_". The lengths are unsigned, so a module name over ten
  // characters or a level over five would wrap around to a huge count.
  std::string h = " {" + threadId() + "} [" + std::string(10 - module.size(), '_') + module + "," + level +
                  std::string(5 - level.size(), '_') + "] " + file + "(" + std::to_string(line) + "): ";
  // The message starts at column 76 at the earliest. A header of 75 characters gets one space, and
  // one of 76 or more stays as it is.
  if (h.size() <= 75) h.resize(76, ' ');
  return h;
}

void logDirect(const char* file, int line, LogMask::log_t level, Log::module_t module, const std::string& msg) {
  // Made without the check of enabled levels that the log statements perform, so a combination
  // that is switched off is written too. The hand-over happens when entry goes out of scope at the
  // end of the function.
  Log entry(file, line, level, &detail::g_logRecords[module]);
  entry.getEntry() << msg;
}

TEST(LogEntryHeader, ModuleAndLevelFieldsArePadded) {
  struct Case {
    Log::module_t module;
    const char* moduleName;
    LogMask::log_t level;
    const char* levelName;
  };
  const Case cases[] = {
      {Log::FRAMING, "FRAMING", LogMask::INFO, "info"},     {Log::TRANSCEIVE, "TRANSCEIVE", LogMask::WARN, "warn"},
      {Log::MICROPROTO, "MICROPROTO", LogMask::ERR, "error"}, {Log::AUTOMATLST, "AUTOMATLST", LogMask::THRD, "thrd"},
      {Log::CONNECTION, "CONNECTION", LogMask::LOG, "log"},  {Log::LOG, "LOG", LogMask::DBG, "debug"},
      {Log::API, "API", 0x3, "????"},                        {Log::APP_TEST, "APP_TEST", LogMask::TRFFC, "trffc"},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    logDirect("src/dir/framingpacket.cpp", 123, c.level, c.module, "the message");
    ASSERT_TRUE(cap->waitFor("the message"));
    test::CaptureLog::Line got = cap->lines().back();
    EXPECT_EQ(got.text, expectedHeader(c.moduleName, c.levelName, "framingpacket.cpp", 123) + "the message");
    EXPECT_EQ(got.level, c.level);
  }
}

TEST(LogEntryHeader, FramingInfoExampleHasThirteenSpaces) {
  test::ScopedCaptureLog cap;
  // The header takes 63 characters up to the space after the colon, and 76 - 63 leaves 13. The
  // text is spelled out instead of coming from expectedHeader, so a mistake in that helper's
  // padding would show here.
  logDirect("framingpacket.cpp", 123, LogMask::INFO, Log::FRAMING, "x");
  ASSERT_TRUE(cap->waitFor("x"));
  EXPECT_EQ(cap->lines().back().text,
            " {" + threadId() + "} [___FRAMING,info_] framingpacket.cpp(123): " + std::string(13, ' ') + "x");
}

TEST(LogEntryHeader, PaddingStopsAtSeventySixAndLongHeadersGetNone) {
  // The fixed parts take 43 characters besides the file name and the one-digit line.
  struct Case {
    size_t fileLength;
    size_t messageAt;
  };
  // With the digit of the line number, a header has 44 characters plus the file name. A name of 31
  // gives 75 and one space of padding, 32 gives exactly 76 and none, 33 gives 77 and moves the
  // message one column to the right, and 60 gives 104.
  const Case cases[] = {{10, 76}, {31, 76}, {32, 76}, {33, 77}, {60, 104}};
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    // The backslash has to count as a folder separator just like the slash. The name itself is
    // fileLength characters long: 10 gives six letters and ".cpp".
    std::string file = "some/path\\" + std::string(c.fileLength - 4, 'f') + ".cpp";
    logDirect(file.c_str(), 7, LogMask::WARN, Log::STUN, "MSG");
    ASSERT_TRUE(cap->waitFor("MSG"));
    const std::string text = cap->lines().back().text;
    EXPECT_EQ(text.find("MSG"), c.messageAt) << c.fileLength;
    EXPECT_EQ(text.substr(0, c.messageAt),
              expectedHeader("STUN", "warn", file.substr(file.size() - c.fileLength), 7));
  }
}

// The callback is a plain function without a context argument, so its lines are kept in a global.
// The lock is needed because the test polls the vector while the callback may be adding to it.
std::mutex g_callbackMutex;
std::vector<std::string> g_callbackLines;

void collectLine(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  g_callbackLines.emplace_back(line, length);
}

TEST(LogEntryHeader, WrittenLineHasStampAndMessageAtColumn95) {
  // The stamp takes 19 characters, as in "260304-05:06:07.890", and the padded header the other
  // 76.
  EXPECT_EQ(Log::widthFixed(), 95);
  test::ScopedCaptureLog cap;
  {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    g_callbackLines.clear();
  }
  ASSERT_TRUE(LogHandle::install(new LogOutputCallback("cb", &collectLine), true, __FILE__, __LINE__));
  TLOG_WARN << "column test " << 42;
  // The predicate takes the lock for each look and lets go in between. Holding it around the wait
  // would keep collectLine from ever adding the line.
  ASSERT_TRUE(test::waitUntil([] {
    std::lock_guard<std::mutex> lock(g_callbackMutex);
    for (const std::string& l : g_callbackLines) {
      if (l.find("column test") != std::string::npos) return true;
    }
    return false;
  }));
  std::lock_guard<std::mutex> lock(g_callbackMutex);
  const std::string& line = g_callbackLines.back();
  EXPECT_TRUE(std::regex_match(line.substr(0, 19), std::regex(R"(\d{6}-\d{2}:\d{2}:\d{2}\.\d{3})"))) << line;
  EXPECT_EQ(line.substr(19, 2), " {");
  EXPECT_EQ(line.substr(95), "column test 42");
  EXPECT_NE(line.find("[___DEFAULT,warn_] log_entry_test.cpp("), std::string::npos) << line;
}

TEST(LogEntry, BareEntryHasNoHeaderAndLevelMinusOne) {
  test::ScopedCaptureLog cap;
  {
    Log bare;
    bare.getEntry() << "the whole text\n\n";
  }
  ASSERT_TRUE(cap->waitFor("the whole text"));
  test::CaptureLog::Line got = cap->lines().back();
  EXPECT_EQ(got.text, "the whole text");  // trailing newlines are removed when written
  // This is minus one, converted to an unsigned 32-bit value.
  EXPECT_EQ(got.level, 0xFFFFFFFFu);
}

TEST(LogEntry, NullRecordAndDiscardHandNothingOver) {
  test::ScopedCaptureLog cap;
  {
    Log none("f.cpp", 1, LogMask::ERR, nullptr);
    EXPECT_FALSE(none.hasEntry());
    Log dropped("f.cpp", 2, LogMask::ERR, &detail::g_logRecords[Log::STUN]);
    dropped.getEntry() << "discarded";
    dropped.discard();
    EXPECT_FALSE(dropped.hasEntry());
  }
  // The absence of an entry cannot be waited for. Entries arrive in order, so once the marker is
  // there, anything handed over before it would be there too, and a size of one means the marker
  // alone.
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->lines().size(), 1u);
}

TEST(LogEntry, NullFileGivesAnEmptyName) {
  test::ScopedCaptureLog cap;
  logDirect(nullptr, 5, LogMask::WARN, Log::STUN, "no file");
  ASSERT_TRUE(cap->waitFor("no file"));
  EXPECT_NE(cap->lines().back().text.find("[______STUN,warn_] (5): "), std::string::npos);
}

TEST(LogStatement, DisabledOrStoppedStatementsEvaluateNothing) {
  test::ScopedCaptureLog cap;
  // Counts how often the operands of a statement are evaluated. A disabled statement skips them
  // altogether, so code with a needed side effect must not stand in a log statement.
  int calls = 0;
  auto touch = [&calls] {
    ++calls;
    return "touched";
  };
  TLOG_DEBUG << touch();
  TLOG(LogMask::STATE) << touch();
  EXPECT_EQ(calls, 0);
  TLOG_WARN << touch();
  EXPECT_EQ(calls, 1);
  TLOG_M(STUN, LogMask::INFO) << touch();
  EXPECT_EQ(calls, 1);
  Log::enableString("stun.info", __FILE__, __LINE__);
  TLOG_M(STUN, LogMask::INFO) << touch() << " under stun";
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(cap->waitFor("touched under stun"));
  EXPECT_NE(cap->lines().back().text.find("[______STUN,info_]"), std::string::npos);

  LogHandle::stop();
  // The null handle is what makes even a fatal statement skip its operands. After start() the
  // handle points to the record of its module again.
  EXPECT_EQ(trelk_log_handle.handle(), nullptr);
  TLOG_FATAL << touch();
  EXPECT_EQ(calls, 2);
  LogHandle::start();
  EXPECT_EQ(trelk_log_handle.handle(), &detail::g_logRecords[Log::DEFAULT]);
}

TEST(LogStatement, EntryHandedOverAfterStopIsDropped) {
  test::ScopedCaptureLog cap;
  {
    // The record is fetched while the log still runs, but the destructor at the end of the block
    // comes after stop(), so the hand-over meets a stopped log.
    Log late(__FILE__, __LINE__, LogMask::WARN, trelk_log_handle.handle());
    late.getEntry() << "built before the stop";
    LogHandle::stop();
  }
  // The entry went nowhere (its implementation was gone) and a new one runs.
  LogHandle::start();
  EXPECT_NE(trelk_log_handle.handle(), nullptr);
}

TEST(LogHandle, ModuleIsSetByRegistration) {
  LogHandle handle(nullptr, 0, Log::DEFAULT);
  EXPECT_EQ(handle.module(), Log::DEFAULT);
  EXPECT_EQ(handle.file(), nullptr);
  EXPECT_EQ(handle.line(), 0);
  const int registeredAt = __LINE__ + 1;
  // Registration fills in file, line and module on a handle built without them, and handle() then
  // answers with the record of the new module.
  LogRegister reg(handle, __FILE__, registeredAt, Log::CRYPTO);
  EXPECT_EQ(handle.module(), Log::CRYPTO);
  EXPECT_STREQ(handle.file(), __FILE__);
  EXPECT_EQ(handle.line(), registeredAt);
  EXPECT_EQ(handle.handle(), &detail::g_logRecords[Log::CRYPTO]);
  EXPECT_STREQ(handle.handle()->moduleName, "CRYPTO");
}

TEST(LogStamp, MillisecondsCutNotRounded) {
  using namespace boost::posix_time;
  using boost::gregorian::date;
  // 890999 microseconds are 890.999 milliseconds: cutting gives .890, where rounding would give
  // .891.
  EXPECT_EQ(LogUtil::makeStampString(ptime(date(2026, 3, 4), hours(5) + minutes(6) + seconds(7) + microseconds(890999))),
            "260304-05:06:07.890");
  EXPECT_EQ(LogUtil::makeStampString(ptime(date(2009, 12, 31), hours(23) + minutes(59) + seconds(59) + microseconds(1))),
            "091231-23:59:59.000");
  std::string stamp;
  Log::makeTimeStamp(stamp);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{6}-\d{2}:\d{2}:\d{2}\.\d{3})"))) << stamp;
}

// --- Stack dumps -------------------------------------------------------------------------------

const std::string kRule(73, '=');

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline yields no empty last line for text that ends in a newline, so the last element is
  // always real content.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Dumps the stack from inside std::ostream::put: the third walked entry is then a frame of the
// C++ runtime library with a mangled, exported symbol.
class DumpOnOverflow : public std::streambuf {
 public:
  DumpOnOverflow(int maxFrames, const char* title, const char* prefix)
      : maxFrames_(maxFrames), title_(title), prefix_(prefix) {}

 protected:
  // The buffer has no space of its own, so the single put ends up here at once, with the library's
  // frame just above. Returning c, which is not the end-of-file value, reports success to the
  // stream.
  int_type overflow(int_type c) override {
    logStack(maxFrames_, "dir/stack_caller.cpp", 77, title_, prefix_);
    return c;
  }

 private:
  int maxFrames_;
  const char* title_;
  const char* prefix_;
};

std::vector<std::string> dumpFromPut(test::CaptureLog& cap, int maxFrames, const char* title, const char* prefix) {
  DumpOnOverflow buf(maxFrames, title, prefix);
  std::ostream os(&buf);
  os.put('x');
  // An empty result means that no dump arrived in time, so callers check the size before they
  // index.
  if (!cap.waitFor(kRule)) return {};
  test::CaptureLog::Line got = cap.lines().back();
  EXPECT_EQ(got.level, LogMask::FORCD);
  return splitLines(got.text);
}

// Walks the stack the way logStack does, from the same depth, and keeps the third entry.
std::string g_walkedThird;
// Has the signature of logStack so that both can be called through the same DumpFn.
int walkThird(int, const char*, int, const char*, const char*) {
  typedef int (*Backtrace)(void**, int);
  typedef char** (*Symbols)(void* const*, int);
  // Looked up at run time, so the program also links where the C library lacks these functions.
  // g_walkedThird then stays empty and the test is skipped.
  Backtrace backtrace = reinterpret_cast<Backtrace>(dlsym(RTLD_DEFAULT, "backtrace"));
  Symbols symbols = reinterpret_cast<Symbols>(dlsym(RTLD_DEFAULT, "backtrace_symbols"));
  if (!backtrace || !symbols) return 0;
  void* addresses[8];
  int walked = backtrace(addresses, 8);
  char** lines = symbols(addresses, walked);
  // The strings lie in the same block as the array, so the line is copied before the single free
  // below.
  if (lines && walked > 2) g_walkedThird = lines[2];
  std::free(lines);
  return 0;
}

typedef int (*DumpFn)(int, const char*, int, const char*, const char*);

// One call site each, so that both walks see the same return addresses above the dump function.
__attribute__((noinline)) int relay(DumpFn fn, int maxFrames) {
  // Storing the result after the call keeps it from becoming a tail call, which would drop this
  // frame and shift the third entry.
  volatile int result = fn(maxFrames, "dir/stack_caller.cpp", 77, "STACK:", nullptr);
  return result;
}
// With the dump function first and relay second, the third entry is the return address into this
// function. It is the same for both walks because both pass through the one call to relay.
__attribute__((noinline)) int dumpVia(DumpFn fn, int maxFrames) {
  volatile int result = relay(fn, maxFrames);
  return result;
}

TEST(LogStack, FrameLimitsAndTitle) {
  test::ScopedCaptureLog cap;
  std::vector<std::string> none = dumpFromPut(*cap, 0, nullptr, nullptr);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0], expectedHeader("LOG", "forcd", "stack_caller.cpp", 77) + "STACK DUMP");
  EXPECT_EQ(none[1], kRule);
  EXPECT_EQ(none[2], kRule);

  // Without this the next wait would be satisfied at once by the rule of the previous dump.
  cap->clear();
  std::vector<std::string> prefixed = dumpFromPut(*cap, 3, "TITLE:", ">> ");
  // The header line and two rules make three lines, and three frames make six, with the frames at
  // indexes 2 to 4.
  ASSERT_EQ(prefixed.size(), 6u);
  EXPECT_EQ(prefixed[0].substr(76), "TITLE:");
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(prefixed[i].substr(0, 3), ">> ") << prefixed[i];

  cap->clear();
  std::vector<std::string> all = dumpFromPut(*cap, -1, nullptr, nullptr);
  ASSERT_GT(all.size(), 8u);
  EXPECT_EQ(all.back(), kRule);
  // Both dumps go through the one put in dumpFromPut, so their first frames agree once the three
  // characters of ">> " are cut off.
  EXPECT_EQ(all[2], prefixed[2].substr(3));
}

TEST(LogStack, OneFrameIsTheThirdWalkedEntry) {
  test::ScopedCaptureLog cap;
  dumpVia(&walkThird, 1);
  if (g_walkedThird.empty()) GTEST_SKIP() << "no backtrace on this platform";
  dumpVia(&logStack, 1);
  ASSERT_TRUE(cap->waitFor(kRule));
  std::vector<std::string> lines = splitLines(cap->lines().back().text);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(76), "STACK:");
  // A frame of the test program has no exported symbol, so it is written as walked.
  EXPECT_EQ(lines[2], g_walkedThird);
}

// The C++ runtime's exported, mangled symbols are written demangled with offset and library.
std::string runtimeFrame(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.find("std::ostream::put(char) + ") != std::string::npos) return l;
  }
  // An empty string matches neither of the patterns used below, so a dump without this frame fails
  // the test.
  return std::string();
}

TEST(LogStack, WrittenWhateverTheMasksSayButNotWhileStopped) {
  test::ScopedCaptureLog cap;
  // Dumps are written under the module LOG, so this is the mask that would silence them if it were
  // asked.
  Log::disableEnum(Log::LOG, LogMask::ALL, __FILE__, __LINE__);
  logStack(2, __FILE__, __LINE__, "masked", nullptr);
  ASSERT_TRUE(cap->waitFor("masked"));
  LogHandle::stop();
  EXPECT_EQ(logStack(-1, __FILE__, __LINE__, nullptr, nullptr), 0);
  LogHandle::start();
}

TEST(LogStack, LibraryNamesKeptByDefault) {
  if (std::getenv("LOGSTACK_LIBNAME")) GTEST_SKIP() << "LOGSTACK_LIBNAME is set in this environment";
  test::ScopedCaptureLog cap;
  std::string frame = runtimeFrame(dumpFromPut(*cap, -1, nullptr, nullptr));
  EXPECT_TRUE(std::regex_match(frame, std::regex(R"(std::ostream::put\(char\) \+ \d+ \(/.*libstdc\+\+.*\))")))
      << frame;
}

// The threadsafe style runs the program anew for the child, while a plain fork would inherit a
// setting that an earlier dump had already read. The child answers through its exit code, because
// a failed expectation inside it would not reach the parent.
TEST(LogStack, ZeroLeavesLibraryNamesOut) {
  // The variable is read once per process: this setting runs in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("LOGSTACK_LIBNAME", "0", 1);
        test::ScopedCaptureLog cap;
        std::string frame = runtimeFrame(dumpFromPut(*cap, -1, nullptr, nullptr));
        bool ok = std::regex_match(frame, std::regex(R"(std::ostream::put\(char\) \+ \d+)"));
        if (!ok) std::fprintf(stderr, "frame line: %s\n", frame.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace trelk

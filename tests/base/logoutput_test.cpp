/*
 * Exercises the path of a log entry from the statement to the outputs. Entries go into a queue,
 * and a log thread takes them out and calls print on the installed outputs; after a fatal entry or
 * a call of useUnbufferedLog, the logging thread writes them itself. Some tests restart the global
 * log through LogHandle, others build a LogOutputImpl of their own. The helper outputs count,
 * block or record lines, and what they share with a test is atomic or under a mutex, since print
 * mostly runs on another thread. An installed output belongs to the log until it is uninstalled.
 */
#include "base/logoutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include "base/log_impl.h"
#include "support/capture_log.h"
#include "support/log_stop_wait.h"

namespace trelk {
namespace {

using test::CaptureLog;
using test::ScopedCaptureLog;
using test::ScopedLogStopWait;
using test::waitUntil;

// Builds an entry for pushing straight into a LogOutputImpl. It has no 76-character prefix, as a
// log statement would give it, so its text is just what was passed.
boost::shared_ptr<LogEntry> makeEntry(LogMask::log_t level, const std::string& text) {
  boost::shared_ptr<LogEntry> e =
      boost::make_shared<LogEntry>(level, boost::posix_time::microsec_clock::local_time());
  e->text << text;
  return e;
}

// Counts what it prints into counters that outlive it, and notes its deletion.
struct Tally {
  // Atomic, because the log thread changes it while the test polls it.
  std::atomic<int> printed{0};
  std::atomic<bool> deleted{false};
  // Printed lines that contain `watch` (when set).
  std::string watch;
  // Guards watched. lines() returns a copy made under this lock, so a test can read it while the
  // log thread appends.
  std::mutex mutex;
  std::vector<std::string> watched;
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return watched;
  }
};

class TallyOutput : public LogOutput {
 public:
  // Keeps a plain pointer and writes through it up to and including the destructor, so the Tally
  // must outlive the output. Where the log thread may outlast the test body, the tests use a
  // static Tally.
  TallyOutput(const std::string& name, Tally* tally) : LogOutput(name, true), tally_(tally) {}
  ~TallyOutput() override { tally_->deleted = true; }
  void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
             const std::string& text) override {
    if (!tally_->watch.empty() && text.find(tally_->watch) != std::string::npos) {
      std::lock_guard<std::mutex> lock(tally_->mutex);
      tally_->watched.push_back(text);
    }
    // Counted last: a test that sees printed reach 1 can rely on that line being in watched
    // already.
    ++tally_->printed;
  }

 private:
  Tally* tally_;
};

// Blocks in print while the gate is closed.
class GateOutput : public CaptureLog {
 public:
  // Takes effect with the next print; a line that is already past the gate is not held.
  void close() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    // Both print and waitBlocked wait on this one variable, so notify_one could wake the wrong
    // waiter.
    cv_.notify_all();
  }
  // True means that the log thread sits inside print and takes nothing more from the queue until
  // open() is called; false means that this did not happen within ms.
  bool waitBlocked(int ms = 5000) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return blocked_; });
  }
  void print(LogMask::log_t level, const boost::posix_time::ptime& t, const std::string& stamp,
             const std::string& text) override {
    {
      std::unique_lock<std::mutex> lock(m_);
      if (!open_) {
        blocked_ = true;
        cv_.notify_all();
        // Waiting gives up the mutex, so open() can get in. The limit of 20 seconds keeps a failed
        // test that leaves the gate closed from hanging the thread for good.
        cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        blocked_ = false;
      }
    }
    // The line is recorded only here, so a held entry does not show in lines() until the gate lets
    // it pass.
    CaptureLog::print(level, t, stamp, text);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  bool blocked_ = false;
};

// Redirects std::cout for the lifetime of the object.
class CoutCapture {
 public:
  // buf_ is declared before old_, so it already exists when this initializer hands its buffer to
  // std::cout.
  CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
  // The body runs before the members are destroyed, so std::cout is not left pointing to a buffer
  // that is gone.
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buf_.str(); }

 private:
  std::stringstream buf_;
  std::streambuf* old_;
};

TEST(LogOutputImpl, EntriesQueuedBeforeStartAreWrittenInOrder) {
  // A restart gives a log with no outputs, so the entries logged next have nowhere to go and must
  // wait in the queue.
  LogHandle::stop();
  LogHandle::start();
  for (int i = 0; i < 5; ++i) TLOG_WARN << "early " << i;
  CaptureLog* cap = new CaptureLog();
  ASSERT_TRUE(LogHandle::install(cap, false, __FILE__, __LINE__));
  TLOG_WARN << "after install";
  EXPECT_TRUE(cap->lines().empty());  // installed but not started: nothing is written
  // The null output adds nothing; the call just starts the log, which lets the six waiting entries
  // through.
  ASSERT_TRUE(LogHandle::install(nullptr, true, __FILE__, __LINE__));
  ASSERT_TRUE(cap->waitFor("Log Adapters activated"));
  std::vector<std::string> early;
  for (const CaptureLog::Line& l : cap->lines()) {
    // Picks out the test's own entries, since the log's reports about its outputs are captured as
    // well.
    if (l.text.find("early ") != std::string::npos ||
        l.text.find("after install") != std::string::npos) {
      early.push_back(l.text.substr(76));
    }
  }
  EXPECT_EQ(early, (std::vector<std::string>{"early 0", "early 1", "early 2", "early 3", "early 4",
                                             "after install"}));
  // Stopping deletes cap, and the start leaves later tests a running log without it.
  LogHandle::stop();
  LogHandle::start();
}

TEST(LogOutputImpl, InstallReportsDuplicatesAndUninstall) {
  ScopedCaptureLog cap;
  // Opens LOG down to trace, so that the module's level does not hold back the adapter reports
  // counted below.
  Log::enableEnum(Log::LOG, LogMask::TRACE, __FILE__, __LINE__);
  Tally tally;
  TallyOutput* second = new TallyOutput("second", &tally);
  EXPECT_TRUE(LogHandle::install(second, true, "dir/installer.cpp", 42));
  // A duplicate counts as success but is ignored, and the list stays at two. A second uninstall,
  // by contrast, returns false.
  EXPECT_TRUE(LogHandle::install(second, true, __FILE__, __LINE__));
  // Starts with a stale element to show that getAdapters replaces the contents instead of
  // appending to them.
  std::vector<Log::LogAdapterId> adapters{Log::LogAdapterId{"stale", ""}};
  Log::getAdapters(adapters);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "capture");
  EXPECT_EQ(adapters[1].name, "second");
  EXPECT_EQ(adapters[1].persistentName, "");

  EXPECT_TRUE(LogHandle::uninstall(second, __FILE__, __LINE__));
  EXPECT_FALSE(LogHandle::uninstall(second, __FILE__, __LINE__));
  Log::getAdapters(adapters);
  EXPECT_EQ(adapters.size(), 1u);
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_TRUE(cap->waitFor("installer.cpp(42): "));
  // The 1 is the output's position in the list, behind capture at 0.
  EXPECT_EQ(cap->count("Log Adapter [1,second] installed to "), 1u);
  EXPECT_EQ(cap->count("Log Adapter installation ignored (duplicate): second"), 1u);
  EXPECT_EQ(cap->count("Log Adapter uninstalled: second"), 1u);
  EXPECT_EQ(cap->count("Log Adapter uninstallation failed: second"), 1u);
  EXPECT_EQ(cap->count("Log Adapters activated"), 0u);  // already started
  EXPECT_FALSE(tally.deleted);                          // the caller owns it again
  delete second;
}

// The level passed in is itself shut out. For info the seven level bits 0x7F shrink to 0x07
// (fatal, error, warn) while the higher bits stay, which gives 0xFFFFFF87. Exclusions do not touch
// the more severe levels, so warn with everything excluded still leaves 0x3. A category, a
// combination or ALL is no level: the call returns false and the filter stays as it was.
TEST(LogOutput, FilterTable) {
  struct Case {
    LogMask::log_t level;
    unsigned int excluded;
    bool accepted;
    LogMask::log_t filter;
  };
  const Case cases[] = {
      {LogMask::FATAL, 0, true, 0xFFFFFF80},
      {LogMask::INFO, 0, true, 0xFFFFFF87},
      {LogMask::LOG, 0, true, 0xFFFFFFBF},
      {LogMask::ERR, 0x100, true, 0xFFFFFE81},
      {LogMask::WARN, 0xFFFFFFFF, true, 0x3},
      {LogMask::ADMIN, 0, false, 0xFFFFFFFF},
      {0x3, 0, false, 0xFFFFFFFF},
      {LogMask::ALL, 0, false, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    CaptureLog out;
    EXPECT_EQ(out.filter(), 0xFFFFFFFFu);
    EXPECT_EQ(out.setFilter(c.level, c.excluded), c.accepted) << std::hex << c.level;
    EXPECT_EQ(out.filter(), c.filter) << std::hex << c.level;
  }
  CaptureLog out;
  out.setFilter(LogMask::INFO, 0);
  EXPECT_TRUE(out.included(LogMask::WARN));
  EXPECT_FALSE(out.included(LogMask::INFO));
  EXPECT_TRUE(out.included(LogMask::THRD));
  // One shared bit is enough, so an entry that carries all bits passes although info is filtered
  // out.
  EXPECT_TRUE(out.included(0xFFFFFFFF));
}

TEST(LogOutputImpl, OutputsGetOnlyWhatTheirFilterLetsThrough) {
  ScopedCaptureLog cap;
  CaptureLog* severe = new CaptureLog();
  severe->setFilter(LogMask::WARN, 0x100);  // fatal, error and every category but admin
  LogHandle::install(severe, true, __FILE__, __LINE__);
  // Trace also turns thrd on and takes STUN to 0x93F. The mask then lets all four STUN entries
  // through, so what is missing at the end was stopped by the filter.
  Log::enableString("stun.trace", __FILE__, __LINE__);
  TLOG_M(STUN, LogMask::ERR) << "an error";
  TLOG_M(STUN, LogMask::WARN) << "a warning";
  TLOG_M(STUN, LogMask::THRD) << "a thread line";
  TLOG_M(STUN, LogMask::ADMIN) << "an admin line";
  {
    // An entry made without naming a level or module passes the filter too. As the last one
    // logged, it also tells when the others are done.
    Log bare;
    bare.getEntry() << "a bare line";
  }
  ASSERT_TRUE(severe->waitFor("a bare line"));
  std::vector<std::string> got;
  // substr throws when its start lies beyond the end, so the prefix is cut only from texts longer
  // than 76 characters.
  for (const CaptureLog::Line& l : severe->lines())
    got.push_back(l.text.substr(l.text.size() > 76 ? 76 : 0));
  EXPECT_EQ(got, (std::vector<std::string>{"an error", "a thread line", "a bare line"}));
}

// Global, because the callback is a plain function and can't carry state of its own. The mutex
// guards the three variables below, which the log thread writes.
std::mutex g_cbMutex;
std::vector<std::string> g_cbLines;
std::vector<size_t> g_cbLengths;
bool g_cbTerminated = true;

void onLine(const char* line, size_t length) {
  std::lock_guard<std::mutex> lock(g_cbMutex);
  g_cbLines.emplace_back(line);
  g_cbLengths.push_back(length);
  // The length leaves out the terminating NUL, so line[length] must be that NUL. One failure keeps
  // the flag false for all later lines.
  g_cbTerminated = g_cbTerminated && line[length] == '\0';
}

TEST(LogOutputCallback, GetsStampAndTextWithoutNewlineNulTerminated) {
  ScopedCaptureLog cap;
  {
    std::lock_guard<std::mutex> lock(g_cbMutex);
    g_cbLines.clear();
    g_cbLengths.clear();
  }
  LogOutputCallback* cb = new LogOutputCallback("trelk-api-callback-log", &onLine);
  EXPECT_EQ(cb->name(), "trelk-api-callback-log");
  EXPECT_EQ(cb->persistentName(), "");
  LogHandle::install(cb, true, __FILE__, __LINE__);
  TLOG_WARN << "first\n";
  TLOG_ERROR << "second";
  ASSERT_TRUE(waitUntil([] {
    std::lock_guard<std::mutex> lock(g_cbMutex);
    return g_cbLines.size() >= 3;  // the installation report, then both entries
  }));
  // Held to the end of the test. Declared after cap, it is released before cap is destroyed, so
  // onLine is not shut out during the teardown.
  std::lock_guard<std::mutex> lock(g_cbMutex);
  for (size_t i = 0; i < g_cbLines.size(); ++i) {
    EXPECT_EQ(g_cbLengths[i], g_cbLines[i].size());
    EXPECT_EQ(g_cbLines[i].find('\n'), std::string::npos);
  }
  EXPECT_TRUE(g_cbTerminated);
  // A 19-character stamp and the 76-character prefix come first, 95 in all. The newline logged
  // after the word must be gone.
  EXPECT_EQ(g_cbLines[g_cbLines.size() - 2].substr(95), "first");
  EXPECT_EQ(g_cbLines.back().substr(95), "second");
  EXPECT_EQ(g_cbLines.back()[19], ' ');
}

TEST(LogOutputCout, WritesStampTextAndNewline) {
  CoutCapture out;
  LogOutputCout console;
  EXPECT_EQ(console.name(), "std::cout");
  // Called directly, so no log thread and no prefix are involved. The stamp is printed as passed,
  // whatever the time argument holds, and the output adds the newline.
  console.print(LogMask::WARN, boost::posix_time::ptime(), "STAMP", " text");
  EXPECT_EQ(out.text(), "STAMP text\n");
}

TEST(LogOutputImpl, FatalWritesEverywhereBeforeTheStatementReturns) {
  ScopedCaptureLog cap;
  // There is no console output yet; the fatal entry brings one in by itself, as the second check
  // of getCout shows.
  EXPECT_EQ(LogHandle::getCout(), nullptr);
  // Gives the queue a backlog, so that a fatal entry written ahead of its turn would show up in
  // the order check at the end.
  for (int i = 0; i < 200; ++i) TLOG_WARN << "queued " << i;
  std::string console;
  {
    CoutCapture out;
    TLOG_FATAL << "fatal now";
    // No wait: the line must already be on both outputs.
    console = out.text();
    EXPECT_TRUE(cap->hasNow("fatal now"));
    EXPECT_TRUE(cap->hasNow("queued 199"));
    // The switch lasts: later entries of lower severity are also written before their statement
    // returns.
    TLOG_ERROR << "after the fatal";
    EXPECT_TRUE(cap->hasNow("after the fatal"));
    EXPECT_NE(out.text().find("after the fatal"), std::string::npos);
  }
  EXPECT_NE(console.find("[___DEFAULT,fatal] logoutput_test.cpp("), std::string::npos) << console;
  EXPECT_NE(console.find("fatal now\n"), std::string::npos);
  EXPECT_NE(LogHandle::getCout(), nullptr);
  EXPECT_EQ(cap->count("Unbuffered logging enforced"), 1u);
  std::vector<CaptureLog::Line> lines = cap->lines();
  // If the fatal line were missing, fatalAt would stay 0 and the final comparison would fail,
  // since no index is below 0.
  size_t fatalAt = 0, lastQueued = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].text.find("fatal now") != std::string::npos) fatalAt = i;
    if (lines[i].text.find("queued 199") != std::string::npos) lastQueued = i;
  }
  EXPECT_LT(lastQueued, fatalAt);  // queue order is kept across the switch
}

TEST(LogOutputImpl, ConsoleInstallAndUninstall) {
  ScopedCaptureLog cap;
  EXPECT_TRUE(LogHandle::installCout(false, __FILE__, __LINE__));
  LogOutput* console = LogHandle::getCout();
  ASSERT_NE(console, nullptr);
  // Repeating either call still returns true: a second install keeps the same output, and a second
  // uninstall finds nothing to remove.
  EXPECT_TRUE(LogHandle::installCout(false, __FILE__, __LINE__));
  EXPECT_EQ(LogHandle::getCout(), console);
  std::vector<Log::LogAdapterId> adapters;
  Log::getAdapters(adapters);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[1].name, "std::cout");
  EXPECT_TRUE(LogHandle::uninstallCout(__FILE__, __LINE__));
  EXPECT_EQ(LogHandle::getCout(), nullptr);
  EXPECT_TRUE(LogHandle::uninstallCout(__FILE__, __LINE__));
  Log::getAdapters(adapters);
  EXPECT_EQ(adapters.size(), 1u);
}

TEST(LogOutputImpl, UnbufferedBeforeStartWaitsForStart) {
  LogHandle::stop();
  LogHandle::start();
  // Requested while no output is there to write to, so the next entry has to wait in the queue
  // rather than get lost.
  LogHandle::useUnbufferedLog();
  TLOG_WARN << "waiting entry";
  CaptureLog* cap = new CaptureLog();
  LogHandle::install(cap, true, __FILE__, __LINE__);
  // Unbuffered: the report of the start itself writes out what waited, on this thread.
  EXPECT_TRUE(cap->hasNow("Unbuffered logging enforced"));
  EXPECT_TRUE(cap->hasNow("waiting entry"));
  TLOG_WARN << "now synchronous";
  EXPECT_TRUE(cap->hasNow("now synchronous"));
  LogHandle::stop();
  LogHandle::start();
}

// A standalone output whose own reports go to the running log (captured by `cap`).
class StandaloneOutput : public ::testing::Test {
 protected:
  // Built before the test body and destroyed after it, so the running log is there for as long as
  // the standalone output can report to it.
  ScopedCaptureLog cap;
};

// Ends in a blank with the count right behind it, which reportedDrops relies on.
const char kCleared[] =
    "Log queue cleared since it was larger than maximum allowed queue size 10000 the size was ";

// The dropped counts that the reports among `lines` give.
unsigned long long reportedDrops(const std::vector<std::string>& lines) {
  unsigned long long sum = 0;
  for (const std::string& l : lines) {
    const size_t at = l.find(kCleared);
    // sizeof includes the terminating NUL, hence the - 1. stoull reads the digits from there and
    // stops at the first other character.
    if (at != std::string::npos) sum += std::stoull(l.substr(at + sizeof kCleared - 1));
  }
  return sum;
}

TEST_F(StandaloneOutput, BacklogAboveTenThousandIsDroppedAndReportedToTheOutputs) {
  struct Case {
    int queued;
    bool dropped;
  };
  // 10000 is the largest backlog that survives. With one more the whole of it goes, not just the
  // surplus.
  for (Case c : {Case{10001, true}, Case{10000, false}}) {
    Tally tally;
    tally.watch = "Log queue cleared";
    {
      LogOutputImpl out(true);
      // Installed without starting, so the entries pile up and the thread meets the whole backlog
      // at once.
      out.install(new TallyOutput("tally", &tally), false, __FILE__, __LINE__);
      for (int i = 0; i < c.queued; ++i) out.push(makeEntry(LogMask::WARN, "backlog"));
      ASSERT_TRUE(out.start());
      EXPECT_FALSE(out.start());
      if (c.dropped) {
        // Written by the output itself, first, so no later clear can take it away.
        ASSERT_TRUE(waitUntil([&] { return tally.printed == 1; }));
        ASSERT_EQ(tally.lines().size(), 1u);
        EXPECT_NE(tally.lines()[0].find(std::string(kCleared) + "10001"), std::string::npos)
            << tally.lines()[0];
        out.push(makeEntry(LogMask::WARN, "after the drop"));
        // Two prints in total, the report and this entry, so none of the 10001 got through.
        ASSERT_TRUE(waitUntil([&] { return tally.printed == 2; }));
      } else {
        ASSERT_TRUE(waitUntil([&] { return tally.printed == c.queued; }, 20000));
      }
    }
    // Checked after the inner block, because out deletes its outputs when it is destroyed.
    EXPECT_TRUE(tally.deleted);
    EXPECT_EQ(tally.lines().empty(), !c.dropped);
  }
}

TEST_F(StandaloneOutput, BacklogBeforeTheStartStaysBounded) {
  Tally tally;
  tally.watch = "Log queue cleared";
  LogOutputImpl out(true);
  out.install(new TallyOutput("tally", &tally), false, __FILE__, __LINE__);
  // Three times over the limit, and then some that stay.
  for (int i = 0; i < 3 * 10001 + 5; ++i) out.push(makeEntry(LogMask::WARN, "early"));
  EXPECT_EQ(tally.printed, 0);
  ASSERT_TRUE(out.start());
  // The backlog is emptied each time it reaches 10001, three times in all, and 5 entries remain.
  // One report adds the three up to 30003, and with the 5 entries that makes 6 prints.
  ASSERT_TRUE(waitUntil([&] { return tally.printed == 6; }));
  ASSERT_EQ(tally.lines().size(), 1u);
  EXPECT_EQ(reportedDrops(tally.lines()), 3u * 10001);
}

// Many threads against a slow output: what arrives and what the reports say was dropped add up
// to what was logged, exactly.
TEST_F(StandaloneOutput, DeliveredAndReportedDroppedAddUpUnderLoad) {
  constexpr unsigned long long kThreads = 16;
  constexpr unsigned long long kEach = 4000;
  // Keeps the drop reports apart from the deliveries, so that a report is not taken for an entry
  // that arrived.
  struct Counting : LogOutput {
    Counting() : LogOutput("counting", true) {}
    void print(LogMask::log_t, const boost::posix_time::ptime&, const std::string&,
               const std::string& text) override {
      std::unique_lock<std::mutex> lock(m);
      if (text.find(kCleared) != std::string::npos) {
        reports.push_back(text);
        return;
      }
      // The first entry holds the thread until half of them are queued, so the queue overflows.
      if (++delivered == 1) cv.wait_for(lock, std::chrono::seconds(20), [this] { return go; });
    }
    void release() {
      {
        std::lock_guard<std::mutex> lock(m);
        go = true;
      }
      cv.notify_all();
    }
    // Both parts are read under one lock, so the sum can't mix an old count with newer reports.
    unsigned long long accounted() {
      std::lock_guard<std::mutex> lock(m);
      return delivered + reportedDrops(reports);
    }
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    unsigned long long delivered = 0;
    std::vector<std::string> reports;
  };
  Counting* counting = new Counting();
  LogOutputImpl out(false);
  out.install(counting, true, __FILE__, __LINE__);
  std::atomic<unsigned long long> sent{0};
  std::vector<std::thread> producers;
  for (unsigned long long t = 0; t < kThreads; ++t) {
    producers.emplace_back([&out, &sent, counting] {
      for (unsigned long long i = 0; i < kEach; ++i) {
        out.push(makeEntry(LogMask::WARN, "load"));
        // The increment hands a different value to each caller, so exactly one thread sees 32000,
        // half of 16 * 4000, and lets the output go on.
        if (++sent == kThreads * kEach / 2) counting->release();
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(waitUntil([&] { return counting->accounted() == kThreads * kEach; }, 30000))
      << counting->accounted() << " of " << kThreads * kEach;
  // Declared after out, so it is released before out deletes counting and the mutex with it.
  std::lock_guard<std::mutex> lock(counting->m);
  EXPECT_FALSE(counting->reports.empty());
  EXPECT_GT(counting->delivered, 0u);
}

// Holds `out`'s thread inside the gate's print of one entry.
::testing::AssertionResult holdThread(LogOutputImpl& out, GateOutput& gate) {
  // Has to come before the push, or the thread could print the entry and be gone before the gate
  // shuts.
  gate.close();
  out.push(makeEntry(LogMask::WARN, "hold"));
  return gate.waitBlocked() ? ::testing::AssertionSuccess()
                            : ::testing::AssertionFailure() << "not held";
}

// While the thread is held, 15 entries gather: it reads 15 before its next pop.
::testing::AssertionResult burstOf15(LogOutputImpl& out, GateOutput& gate, size_t expectedTotal) {
  ::testing::AssertionResult held = holdThread(out, gate);
  if (!held) return held;
  for (int i = 0; i < 15; ++i) out.push(makeEntry(LogMask::WARN, "burst"));
  gate.open();
  // The gate keeps the lines of earlier bursts, so the total is cumulative: 15 after the first
  // burst, 30 after the second.
  return gate.waitForCount("burst", expectedTotal)
             ? ::testing::AssertionSuccess()
             : ::testing::AssertionFailure() << "burst not written";
}

// The log thread takes all that waits at once: more than 10000 found there go, reported with
// their count before anything after them.
TEST_F(StandaloneOutput, BacklogFoundByTheRunningThreadIsDroppedWhole) {
  struct Case {
    int queued;
    bool dropped;
  };
  for (Case c : {Case{10001, true}, Case{10000, false}}) {
    GateOutput* gate = new GateOutput();
    LogOutputImpl out(false);
    out.install(gate, true, __FILE__, __LINE__);
    // The held entry has already left the queue, so the number waiting when the gate opens is
    // exactly the number pushed next.
    ASSERT_TRUE(holdThread(out, *gate));
    for (int i = 0; i < c.queued; ++i) out.push(makeEntry(LogMask::WARN, "waiting"));
    gate->open();
    // Once that turn is over: pushed earlier, it could join the waiting ones.
    if (c.dropped) {
      ASSERT_TRUE(gate->waitFor(kCleared));
    } else {
      ASSERT_TRUE(gate->waitForCount("waiting", 10000, 20000));
    }
    out.push(makeEntry(LogMask::WARN, "after"));
    ASSERT_TRUE(gate->waitFor("after"));
    const std::vector<test::CaptureLog::Line> lines = gate->lines();
    std::vector<std::string> texts;
    for (const test::CaptureLog::Line& l : lines) texts.push_back(l.text);
    if (c.dropped) {
      // The held entry, the report and the last entry. Without a drop it is 1 + 10000 + 1 = 10002
      // lines.
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(reportedDrops(texts), 10001u);
      EXPECT_NE(texts[1].find(kCleared), std::string::npos);
    } else {
      EXPECT_EQ(lines.size(), 10002u);
      EXPECT_EQ(reportedDrops(texts), 0u);
    }
    EXPECT_NE(texts.back().find("after"), std::string::npos);
  }
}

// Entries are reused: what one statement did to its stream never shows in the next.
TEST(LogEntryReuse, ReusedEntryStartsEmptyWithDefaultFormat) {
  ScopedCaptureLog cap;
  // Several rounds with a wait in each let entries be written and come back, so that later
  // statements can get used ones.
  for (int round = 0; round < 3; ++round) {
    // Changes the base and the fill character, which stay set on a stream until something resets
    // them. At width 6, 255 comes out as ****ff.
    TLOG_WARN << std::hex << std::setfill('*') << std::setw(6) << 255 << " first";
    TLOG_WARN << 255 << " second " << std::setw(4) << 7 << " " << 1.5;
    ASSERT_TRUE(cap->waitForCount(" second ", static_cast<size_t>(round + 1)));
  }
  for (const test::CaptureLog::Line& l : cap->lines()) {
    if (l.text.find(" first") != std::string::npos) {
      EXPECT_NE(l.text.find("***ff first"), std::string::npos) << l.text;
    }
    if (l.text.find(" second ") != std::string::npos) {
      // 255 is decimal again, and 7 is padded to width 4 with blanks, not stars; with the blank in
      // front that makes four.
      EXPECT_NE(l.text.find("255 second    7 1.5"), std::string::npos) << l.text;
      EXPECT_EQ(l.text.find("first"), std::string::npos) << l.text;
    }
  }
}

TEST(LogText, GrowsPastItsFirstBufferAndReadsBackWhole) {
  LogText text;
  std::string expected;
  // Adds up to 1390 digits and 500 commas, 1890 characters, read back at six points on the way.
  for (int i = 0; i < 500; ++i) {
    text << i << ',';
    expected += std::to_string(i) + ",";
    if (i % 97 == 0) {
      EXPECT_EQ(text.str(), expected);  // reading in between changes nothing
    }
  }
  // Two overloads: a count with a character, then a pointer with a length. Together they add 6
  // characters.
  text.append(3, '!');
  text.append("end", 3);
  EXPECT_EQ(text.str(), expected + "!!!end");
  EXPECT_EQ(text.size(), expected.size() + 6);
  // Empties the text but keeps the object usable, as the next statement shows.
  text.reset();
  EXPECT_EQ(text.str(), "");
  text << "again";
  EXPECT_EQ(text.str(), "again");
}

TEST_F(StandaloneOutput, WatermarkRisesAndFallsInStepsOfTen) {
  GateOutput* gate = new GateOutput();
  LogOutputImpl out(true);
  out.install(gate, false, __FILE__, __LINE__);
  ASSERT_TRUE(out.start());
  ASSERT_TRUE(burstOf15(out, *gate, 15));
  ASSERT_TRUE(burstOf15(out, *gate, 30));
  // The second burst is reported again only because the sizes 1 after the first lowered the mark.
  ASSERT_TRUE(cap->waitForCount("Log Queue Size is: 15", 2));
  TLOG_M(LOG, LogMask::INFO) << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  // Exactly one report for each burst; the single entries that hold the thread give none.
  EXPECT_EQ(cap->count("Log Queue Size is: "), 2u);
}

TEST_F(StandaloneOutput, WatermarkIsNotReportedWithoutActivityReports) {
  GateOutput* gate = new GateOutput();
  // Passing false turns the activity reports off, both queue sizes and adapter messages. Dropped
  // entries are still reported to the outputs, which the backlog tests built with false rely on.
  LogOutputImpl out(false);
  out.install(gate, true, __FILE__, __LINE__);
  ASSERT_TRUE(burstOf15(out, *gate, 15));
  TLOG_M(LOG, LogMask::INFO) << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_TRUE(cap->absent("Log Queue Size is: "));
  EXPECT_TRUE(cap->absent("Log Adapter"));
}

TEST_F(StandaloneOutput, SecondSwitchToUnbufferedWaitsUntilWritingIsSynchronous) {
  GateOutput* gate = new GateOutput();
  LogOutputImpl out(true);
  out.install(gate, true, __FILE__, __LINE__);
  ASSERT_TRUE(holdThread(out, *gate));
  // The first switch waits for the thread, which is held in the output.
  std::future<void> first = std::async(std::launch::async, [&out] { out.useUnbufferedLog(); });
  // State 2 shows that the first switch is under way but not done. Without this wait the second
  // call could get in first, and the overlap would not be tested.
  ASSERT_TRUE(waitUntil([&out] { return out.state() == 2; }));
  // A second fatal entry meanwhile must not return before its push writes synchronously.
  std::future<void> second = std::async(std::launch::async, [&out] {
    out.useUnbufferedLog();
    out.push(makeEntry(LogMask::FATAL, "second fatal"));
  });
  // Still blocked after 200 ms, as it should be while the gate is shut. Once the gate opens the
  // call has to finish, and state 4 is then expected.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  gate->open();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Looks without waiting, because the push itself must have written the line.
  EXPECT_TRUE(gate->hasNow("second fatal"));
  EXPECT_EQ(out.state(), 4);
  // The first call uses out as well, so it has to be over before out is destroyed.
  first.wait();
}

TEST(LogHandleRestart, StopWritesEverythingThenDeletesOutputsAndStartIsFresh) {
  LogHandle::stop();
  LogHandle::start();
  Tally tally;
  LogHandle::install(new TallyOutput("tally", &tally), true, __FILE__, __LINE__);
  Tally kept;
  TallyOutput* mine = new TallyOutput("mine", &kept);
  LogHandle::install(mine, true, __FILE__, __LINE__);
  // Hands mine back to the test, so the stop below must leave it alone, while it deletes the
  // output that is still installed.
  LogHandle::uninstall(mine, __FILE__, __LINE__);
  Log::enableString("stun.debug", __FILE__, __LINE__);
  // Reports about the installation are printed too and may still be arriving, hence a difference
  // from here and a lower bound instead of an exact count.
  const int before = tally.printed;
  for (int i = 0; i < 500; ++i) TLOG_WARN << "entry " << i;
  LogHandle::stop();
  EXPECT_TRUE(tally.deleted);
  EXPECT_GE(tally.printed, before + 500);
  EXPECT_FALSE(kept.deleted);  // uninstalled outputs are their installer's
  delete mine;

  // While stopped there is no implementation: the calls below return false or null or do nothing,
  // and getAdapters still empties the vector it is given.
  EXPECT_EQ(trelk_log_handle.handle(), nullptr);
  EXPECT_FALSE(LogHandle::install(mine, true, __FILE__, __LINE__));
  EXPECT_FALSE(LogHandle::uninstall(mine, __FILE__, __LINE__));
  EXPECT_FALSE(LogHandle::installCout(true, __FILE__, __LINE__));
  EXPECT_FALSE(LogHandle::uninstallCout(__FILE__, __LINE__));
  EXPECT_EQ(LogHandle::getCout(), nullptr);
  LogHandle::useUnbufferedLog();
  std::vector<Log::LogAdapterId> adapters{Log::LogAdapterId{"x", "y"}};
  Log::getAdapters(adapters);
  EXPECT_TRUE(adapters.empty());

  LogHandle::start();
  LogHandle::start();  // a second start keeps the running one
  Log::getAdapters(adapters);
  EXPECT_TRUE(adapters.empty());
  // Debug was on before the stop, so 0x107 shows that the start has put the default mask back.
  EXPECT_EQ(detail::g_logRecords[Log::STUN].mask.load(), 0x107u);
}

TEST(LogHandleRestart, StuckOutputIsNeverDeletedUnderItsThread) {
  const ScopedLogStopWait shortWait;
  LogHandle::stop();
  LogHandle::start();
  GateOutput* gate = new GateOutput();
  static Tally tally;  // the lingering thread's outputs keep pointing here
  // A static keeps its value when the test is repeated in one process, so the count is set back.
  tally.printed = 0;
  LogHandle::install(gate, true, __FILE__, __LINE__);
  LogHandle::install(new TallyOutput("tally", &tally), true, __FILE__, __LINE__);
  // Lets the start report pass first, so that the entry caught by the gate is the one that says
  // stuck.
  ASSERT_TRUE(gate->waitFor("Log Adapters activated"));
  gate->close();
  TLOG_WARN << "stuck";
  ASSERT_TRUE(gate->waitBlocked());
  TLOG_WARN << "behind the stuck one";
  LogHandle::stop();  // gives up waiting after its bounded wait
  // The thread is still inside the gate's print and has the tally output next in line, so neither
  // may be gone yet.
  EXPECT_FALSE(tally.deleted);
  gate->open();
  // The thread goes on with outputs that are still alive, and writes what was queued.
  ASSERT_TRUE(gate->waitFor("behind the stuck one"));
  // Its installation report, then both entries.
  EXPECT_TRUE(waitUntil([&] { return tally.printed >= 3; }));
  LogHandle::start();
}

// Stops the log from inside print, that is on the log thread, which then drops the last
// reference to the implementation that owns it.
class StopOnPrint : public TallyOutput {
 public:
  using TallyOutput::TallyOutput;
  void print(LogMask::log_t level, const boost::posix_time::ptime& t, const std::string& stamp,
             const std::string& text) override {
    TallyOutput::print(level, t, stamp, text);
    // Comes last, so nothing in this method touches the object once the log has been stopped.
    if (text.find("stop now") != std::string::npos) LogHandle::stop();
  }
};

TEST(LogHandleRestart, StopFromTheLogThreadItselfFreesEverything) {
  LogHandle::stop();
  LogHandle::start();
  // Static, because the output writes here when the log thread deletes it, which a failing test
  // might not live to see.
  static Tally tally;
  tally.deleted = false;
  LogHandle::install(new StopOnPrint("stopper", &tally), true, __FILE__, __LINE__);
  TLOG_WARN << "stop now";
  // The thread leaves and frees its outputs itself: no wait that runs out, nothing left behind.
  EXPECT_TRUE(waitUntil([] { return tally.deleted.load(); }, 3000));
  EXPECT_EQ(trelk_log_handle.handle(), nullptr);
  LogHandle::start();
}

// Statements, mask changes and output operations on several threads while another thread
// replaces the implementation again and again.
TEST(LogHandleRestart, StopAndStartRaceWithLoggingThreads) {
  LogHandle::stop();
  LogHandle::start();
  // Set when the restarts are through. The limit of 200000 in the loop ends the loggers even
  // without it.
  std::atomic<bool> done{false};
  std::atomic<int> restarts{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&done, t] {
      for (int i = 0; i < 200000 && !done; ++i) {
        TLOG_WARN << "thread " << t << " entry " << i;
        TLOG_M(STUN, LogMask::ERR) << "stun " << i;
        // Changes a mask on every 64th turn, by turns in both directions: 64 enables debug, 128
        // disables info.
        if (i % 64 == 0)
          Log::enableString(i % 128 ? "stun.debug" : "stun.!info", __FILE__, __LINE__);
        if (i % 256 == 0) {
          // Saves and restores the masks within one turn, so that a restart can fall between the
          // two.
          LogSetting saved(true);
          LogHandle::getCout();
        }
        if (i % 1024 == 0) {
          std::vector<Log::LogAdapterId> adapters;
          Log::getAdapters(adapters);
        }
      }
    });
  }
  std::thread restarter([&] {
    for (int r = 0; r < 60; ++r) {
      LogHandle::stop();
      LogHandle::start();
      // The stop of the next round deletes this output; the last one goes with the stop at the end
      // of the test.
      if (!LogHandle::install(new CaptureLog(), true, __FILE__, __LINE__))
        ADD_FAILURE() << "install refused";
      ++restarts;
      std::this_thread::yield();
    }
    done = true;
  });
  // Joined first, since this thread is the one that sets done and so ends the loggers.
  restarter.join();
  for (std::thread& l : loggers) l.join();
  // Reaching this line is the main result, as a deadlock between logging and restarting would hang
  // one of the joins.
  EXPECT_EQ(restarts, 60);
  LogHandle::stop();
  LogHandle::start();
}

}  // namespace
}  // namespace trelk

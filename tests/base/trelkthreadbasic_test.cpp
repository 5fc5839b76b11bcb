/*
 * Starts, joins, interrupts, detaches and destroys TrelkBasicThread objects, then checks both the
 * object's state and the lines it logs. Bodies are held at a Gate, so a test can examine a thread
 * that is certainly still running; the gate must be opened before a plain join, or the join would
 * not return. Log lines are awaited through ScopedCaptureLog before they are read. Where silence
 * is expected, a marker line is logged last and must be the sole line captured. The closing test
 * covers the free helper functions that work on a bare boost::thread.
 */
#include "base/trelkthreadbasic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/capture_log.h"

namespace trelk {
namespace {

using test::ScopedCaptureLog;
using test::waitUntil;

using test::Gate;

TEST(TrelkBasicThread, DefaultObjectHoldsNoThread) {
  ScopedCaptureLog cap;
  TrelkBasicThread t;
  EXPECT_EQ(t.name(), "");
  EXPECT_FALSE(t.joinable());
  EXPECT_EQ(t.get_id(), boost::thread::id());
  EXPECT_EQ(t.native_handle(), boost::thread::native_handle_type());
  // All bits set, 18446744073709551615, is the answer for "no thread id known"; the same number
  // appears in the log texts matched further down.
  EXPECT_EQ(t.tid(), ~uint64_t(0));
  EXPECT_FALSE(t.interruption_requested());
  // Starts as true so that the check shows join() writing false, not merely leaving the variable
  // alone.
  bool interrupted = true;
  t.join(&interrupted);
  EXPECT_FALSE(interrupted);
  EXPECT_FALSE(t.try_join_for(boost::posix_time::milliseconds(1), nullptr));
  EXPECT_FALSE(t.try_join_until(boost::get_system_time(), nullptr));
  t.detach();
  t.interrupt();
  // Silence cannot be waited for. Once the marker has arrived, a count of one shows that no other
  // line was captured with it.
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->lines().size(), 1u);  // none of it logs
}

TEST(TrelkBasicThread, BodyGetsItsNameAndJoinEndsIt) {
  std::promise<std::string> seen;
  TrelkBasicThread t("Worker", [&seen](const std::string& name) { seen.set_value(name); });
  EXPECT_EQ(t.name(), "Worker");
  EXPECT_TRUE(t.joinable());
  EXPECT_NE(t.get_id(), boost::thread::id());
  EXPECT_NE(t.native_handle(), boost::thread::native_handle_type());
  t.join(nullptr);
  EXPECT_FALSE(t.joinable());
  // The join has already returned, so the body has run and get() has its value ready.
  EXPECT_EQ(seen.get_future().get(), "Worker");
  t.join(nullptr);  // joined before: returns at once
  // False does not only mean a timeout: a thread that has already been joined gives it too.
  EXPECT_FALSE(t.try_join_for(boost::posix_time::seconds(5), nullptr));
}

TEST(TrelkBasicThread, SecondStartIsRefusedAndLogged) {
  ScopedCaptureLog cap;
  TrelkBasicThread t;
  std::atomic<int> runs{0};
  ASSERT_TRUE(t.start_thread("First", [&runs](const std::string&) { ++runs; }));
  // Joining first shows that the object refuses a second start even when its first thread is over,
  // and makes the later read of `runs` final.
  t.join(nullptr);
  EXPECT_FALSE(t.start_thread("Second", [&runs](const std::string&) { ++runs; }));
  // The refused start still replaces the name, and the error line below already carries the new
  // one. Passing a null name, as the next test does, keeps the old name.
  EXPECT_EQ(t.name(), "Second");
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(cap->waitFor("STACK:"));
  std::vector<test::CaptureLog::Line> lines = cap->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogMask::ERR);
  // The first 76 characters are skipped so that only the message is compared. The joined object
  // has no thread left, hence Not-any-thread and running=0.
  EXPECT_TRUE(std::regex_match(
      lines[0].text.substr(76),
      std::regex("Second: INTERNAL ERROR: Thread already running: tid= 18446744073709551615 "
                 "id=\\{Not-any-thread\\} running=0")))
      << lines[0].text;
}

TEST(TrelkBasicThread, SecondStartOnARunningThreadShowsItsId) {
  ScopedCaptureLog cap;
  Gate gate;
  TrelkBasicThread t("Running", [&gate](const std::string&) { gate.wait(); });
  // The body is still held at the gate, so this refusal meets a live thread: the message shows a
  // real hexadecimal id and running=1. The tid stays at all bits set because this test sets up no
  // registry to look it up in.
  EXPECT_FALSE(t.start_thread(nullptr, [](const std::string&) {}));
  EXPECT_EQ(t.name(), "Running");
  gate.open();
  t.join(nullptr);
  ASSERT_TRUE(cap->waitFor("INTERNAL ERROR"));
  std::string text = cap->lines()[0].text.substr(76);
  EXPECT_TRUE(
      std::regex_match(text, std::regex("Running: INTERNAL ERROR: Thread already running: "
                                        "tid= 18446744073709551615 id=[0-9a-f]+ running=1")))
      << text;
}

// A body that moves freely but fails when copied once armed: the copy the new thread runs fails.
struct FailingCopyBody {
  std::function<void()> fail;
  explicit FailingCopyBody(std::function<void()> f) : fail(std::move(f)) {}
  // Must be declared: the user-written copy constructor suppresses the implicit move, and every
  // hand-over of a temporary would then copy and throw too early.
  FailingCopyBody(FailingCopyBody&&) = default;
  // `fail` is initialised before the constructor body runs, so the call is valid, and its
  // exception leaves through whoever asked for the copy.
  FailingCopyBody(const FailingCopyBody& other) : fail(other.fail) { fail(); }
  void operator()(const std::string&) const {}
};

TEST(TrelkBasicThread, FailedCreationIsLoggedAndLeavesNoThreadNorName) {
  struct Case {
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw boost::thread_resource_error(11, "no threads left"); },
       "Can't create joinable thread. Out of resources: "},
      {[] { throw boost::thread_interrupted(); }, "Startup of joinable thread was interrupted"},
      {[] { throw std::runtime_error("odd"); },
       "Creation of joinable thread failed. Unhandled exception occured."},
  };
  // Needed for the -1 checks below: with a registry, withdrawing an unknown name gives -1, whereas
  // without one the call answers 0.
  test::ScopedThreadRegistry registry;
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the stack dump of an earlier case from satisfying this
    // one's waits.
    ScopedCaptureLog cap;
    // The constructor lets none of the three exceptions out; the failure shows only in the empty
    // object and in the log.
    TrelkBasicThread t("Doomed", FailingCopyBody(c.fail));
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.get_id(), boost::thread::id());
    EXPECT_EQ(t.tid(), ~uint64_t(0));
    EXPECT_TRUE(cap->waitFor(c.text)) << c.text;
    EXPECT_TRUE(cap->waitFor("STACK:"));
    // The pre-registered name is gone: withdrawing it again finds nothing.
    EXPECT_EQ(TrelkThreadCache_UnregisterThreadName("Doomed"), -1);

    // The same failure by the other route: a default object started later reports it through the
    // return value of start_thread().
    TrelkBasicThread later;
    EXPECT_FALSE(later.start_thread("Later", FailingCopyBody(c.fail)));
    EXPECT_FALSE(later.joinable());
    EXPECT_EQ(TrelkThreadCache_UnregisterThreadName("Later"), -1);
  }
}

TEST(TrelkBasicThread, TimedJoins) {
  ScopedCaptureLog cap;
  Gate gate;
  TrelkBasicThread t("Timed", [&gate](const std::string&) { gate.wait(); });
  EXPECT_FALSE(t.try_join_for(boost::posix_time::milliseconds(20), nullptr));
  // A deadline one second in the past must give false while the thread is held, and the object
  // must stay joinable for the real join below.
  EXPECT_FALSE(t.try_join_until(boost::get_system_time() - boost::posix_time::seconds(1), nullptr));
  EXPECT_TRUE(t.joinable());
  gate.open();
  bool interrupted = true;
  EXPECT_TRUE(t.try_join_for(boost::posix_time::seconds(10), &interrupted));
  EXPECT_FALSE(interrupted);
  // The deadline lies ahead, yet the answer is false, because the successful join above left
  // nothing to join.
  EXPECT_FALSE(t.try_join_until(boost::get_system_time() + boost::posix_time::seconds(5), nullptr));

  std::atomic<bool> ended{false};
  TrelkBasicThread quick("Quick", [&ended](const std::string&) { ended = true; });
  // The flag is set inside the body, slightly before the thread itself ends, so the join that
  // follows may still have a short wait.
  ASSERT_TRUE(waitUntil([&ended] { return ended.load(); }));
  EXPECT_TRUE(
      quick.try_join_until(boost::get_system_time() + boost::posix_time::seconds(10), nullptr));
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->lines().size(), 1u);  // timing out logs nothing
}

TEST(TrelkBasicThread, InterruptReachesTheBodyAtItsNextInterruptionPoint) {
  std::atomic<bool> sawInterrupt{false};
  std::atomic<bool> inBody{false};
  std::atomic<bool> checked{false};
  TrelkBasicThread t("Sleeper", [&sawInterrupt, &inBody, &checked](const std::string&) {
    inBody = true;
    // No interruption point until the test has seen the request: the sleep below would take it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!checked && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    try {
      boost::this_thread::sleep_for(boost::chrono::seconds(20));
    } catch (const boost::thread_interrupted&) {
      // Catching the exception here records that the sleep was where the interruption arrived. The
      // flag is read only after the join.
      sawInterrupt = true;
    }
  });
  // Interrupted before the body runs, the thread's own start-up may see it first.
  ASSERT_TRUE(waitUntil([&inBody] { return inBody.load(); }));
  t.interrupt();
  // The request stays visible only until an interruption point consumes it. The body is still
  // spinning on `checked`, so this read cannot race with that.
  EXPECT_TRUE(t.interruption_requested());
  checked = true;
  // The limit of 10 s is shorter than the 20 s sleep, so a successful join also shows that the
  // sleep was cut short.
  EXPECT_TRUE(t.try_join_for(boost::posix_time::seconds(10), nullptr));
  EXPECT_TRUE(sawInterrupt);
}

// `joinWith` runs on a separate thread that is interrupted while it joins.
template <typename Join>
void interruptJoiner(Join joinWith) {
  // At most 500 rounds of 10 ms, about 5 s, are spent here. That is well under the 20 s limits
  // used by the timed joins, so a joiner that returns in time was interrupted and did not time
  // out.
  boost::thread joiner(joinWith);
  // Interruption is only seen once the joiner waits; repeat until it has returned.
  for (int i = 0; i < 500 && !joiner.try_join_for(boost::chrono::milliseconds(10)); ++i)
    joiner.interrupt();
  // A successful try_join_for leaves `joiner` unjoinable; if it is still joinable, the loop ran
  // out of rounds.
  ASSERT_FALSE(joiner.joinable()) << "the joiner did not return";
}

TEST(TrelkBasicThread, InterruptedJoinSetsTheFlagOrThrows) {
  struct Case {
    int form;  // 0 join, 1 try_join_for, 2 try_join_until
    bool withFlag;
    const char* traceText;
  };
  const Case cases[] = {
      {0, true, "Target: join interrupted"},
      {0, false, "Target: join interrupted"},
      {1, true, "Target: try_join_for interrupted"},
      {1, false, "Target: try_join_for interrupted"},
      {2, true, "Target: try_join_until interrupted"},
      {2, false, "Target: try_join_until interrupted"},
  };
  for (const Case& c : cases) {
    ScopedCaptureLog cap;
    // The interruption message is logged at trace level, so that level has to be enabled for the
    // text checks below.
    Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    Gate gate;
    TrelkBasicThread target("Target", [&gate](const std::string&) { gate.wait(); });
    std::atomic<int> outcome{0};  // 1 flag set, 2 thrown, 3 returned without either
    interruptJoiner([&] {
      bool flag = false;
      bool* flagPtr = c.withFlag ? &flag : nullptr;
      try {
        bool result = false;
        if (c.form == 0) target.join(flagPtr);
        if (c.form == 1) result = target.try_join_for(boost::posix_time::seconds(20), flagPtr);
        if (c.form == 2)
          result = target.try_join_until(boost::get_system_time() + boost::posix_time::seconds(20),
                                         flagPtr);
        // An interrupted timed join must both set the flag and return false. For join(), which
        // returns nothing, `result` stays false and the flag alone decides.
        outcome = (flag && !result) ? 1 : 3;
      } catch (const boost::thread_interrupted&) {
        outcome = 2;
      }
    });
    EXPECT_EQ(outcome, c.withFlag ? 1 : 2) << c.traceText;
    // An interrupted join gives up the wait, not the thread: the target can still be joined once
    // its gate is open.
    EXPECT_TRUE(target.joinable());
    gate.open();
    target.join(nullptr);
    ASSERT_TRUE(cap->waitFor(c.traceText)) << c.traceText;
    ASSERT_TRUE(cap->flush());
    // Flushed first so that late lines are counted too. However many times the joiner was
    // interrupted, exactly one trace line is expected.
    EXPECT_EQ(cap->count(std::string("[___DEFAULT,trace] trelkthreadbasic.cpp(")), 1u);
  }
}

TEST(TrelkBasicThread, SelfJoinFailsAndIsLogged) {
  struct Case {
    int form;
    const char* text;
  };
  const Case cases[] = {{0, "Self: join failed"},
                        {1, "Self: try_join_for failed"},
                        {2, "Self: try_join_until failed"}};
  for (const Case& c : cases) {
    ScopedCaptureLog cap;
    TrelkBasicThread t;
    Gate started;
    std::promise<bool> result;
    // Started separately instead of in the constructor, because the body calls methods on `t`,
    // which must be fully constructed by then.
    ASSERT_TRUE(t.start_thread("Self", [&](const std::string&) {
      started.wait();  // until `t` holds this thread
      bool r = true;
      if (c.form == 0) t.join(nullptr);
      if (c.form == 1) r = t.try_join_for(boost::posix_time::seconds(1), nullptr);
      if (c.form == 2)
        r = t.try_join_until(boost::get_system_time() + boost::posix_time::seconds(1), nullptr);
      // join() has no result, so for form 0 reaching this line is the success: the call came back
      // without throwing. The timed forms must also have returned false.
      result.set_value(c.form == 0 || !r);
    }));
    started.open();
    std::future<bool> done = result.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    t.join(nullptr);
    ASSERT_TRUE(cap->waitFor("STACK:")) << c.text;
    std::vector<test::CaptureLog::Line> lines = cap->lines();
    // The error message comes first and the stack dump follows it, ending in a line of level
    // FORCD.
    EXPECT_EQ(lines[0].text.substr(76), c.text);
    EXPECT_EQ(lines[0].level, LogMask::ERR);
    EXPECT_EQ(lines.back().level, LogMask::FORCD);
  }
}

TEST(TrelkBasicThread, DetachLeavesItUnjoinable) {
  ScopedCaptureLog cap;
  std::promise<void> ended;
  Gate gate;
  TrelkBasicThread t("Detached", [&](const std::string&) {
    gate.wait();
    ended.set_value();
  });
  t.detach();
  EXPECT_FALSE(t.joinable());
  // The body is still held at the gate, so returning from here shows that join() does not wait for
  // a detached thread.
  t.join(nullptr);
  EXPECT_FALSE(t.try_join_for(boost::posix_time::seconds(1), nullptr));
  gate.open();
  // With the thread detached, this future is the only sign that the body ended. It must be awaited
  // because the body uses the gate and the promise of this stack frame.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->lines().size(), 1u);
}

TEST(TrelkBasicThread, DestructionDoesNotWaitForTheThread) {
  // Shared ownership, captured by value, keeps the gate and the promise alive for a body that
  // outlives the thread object. The gate is still closed when `t` goes out of scope, so a
  // destructor that joined would hang the test.
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::promise<void>>();
  {
    TrelkBasicThread t("Orphan", [gate, ended](const std::string&) {
      gate->wait();
      ended->set_value();
    });
  }
  gate->open();
  EXPECT_EQ(ended->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WaitForJoinableThreadToStop, JoinsWithinTheLimitOrLogsTheTimeout) {
  ScopedCaptureLog cap;
  // The timeout message checked below is logged at level THRD, which is enabled here.
  Log::enableEnum(Log::DEFAULT, LogMask::THRD, __FILE__, __LINE__);
  EXPECT_FALSE(waitForJoinableThreadToStop(nullptr, 10));

  Gate gate;
  boost::thread t([&gate] { gate.wait(); });
  std::ostringstream id;
  id << t.get_id();
  EXPECT_FALSE(waitForJoinableThreadToStop(&t, 20));
  ASSERT_TRUE(cap->waitFor("Timeout waiting 20 ms for joinable thread to stop: id=" + id.str()));
  EXPECT_NE(cap->lines().back().text.find("[___DEFAULT,thrd_]"), std::string::npos);
  gate.open();
  // The thread may not have finished yet when the gate has only just opened, so a limit of 0 has
  // to wait for it and cannot mean "give up at once". The next call then finds it already joined
  // and returns false.
  EXPECT_TRUE(waitForJoinableThreadToStop(&t, 0));
  EXPECT_FALSE(waitForJoinableThreadToStop(&t, 10));
  ASSERT_TRUE(cap->waitFor("Joinable thread is already dead"));

  boost::thread* quick = new boost::thread([] {});
  EXPECT_TRUE(waitForJoinableThreadToStop(quick, 10000));
  destroyJoinableThread(quick);
  // A null pointer is accepted, as it is by the waiting function above.
  destroyJoinableThread(nullptr);
}

}  // namespace
}  // namespace trelk

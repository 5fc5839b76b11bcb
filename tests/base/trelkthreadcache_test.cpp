/*
 * Checks the registry that follows each thread from a pending name to its removal. The free
 * functions work on one process-wide registry, which ScopedThreadRegistry provides for a scope,
 * while the member tests use a local TrelkThreadCache. A name is registered as pending, turns
 * RUNNING when it is announced, and leaves after three end events: body ended, native thread
 * exited, object deleted. These may come in any order, and the state shows which have happened so
 * far. Tests that use real threads wait for the announcement before they look at a state.
 */
#include "base/trelkthreadcache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/trelkthreadbasic.h"
#include "support/capture_log.h"
#include "support/thread_registry.h"

namespace trelk {
namespace {

using test::Gate;
using test::ScopedThreadRegistry;
using test::registryState;
using test::waitUntil;

// The lookup functions return this when they find no entry.
const uint64_t kNone = ~uint64_t(0);

TEST(ThreadRegistry, AbsentRegistryAnswersNeutrally) {
  ASSERT_TRUE(TrelkThreadCache_DumpCacheAsJson().isNull()) << "a registry leaked from an earlier test";
  // Without a registry the calls answer 0, not the -1 that a registry gives for an unknown name,
  // so threads can be used where none is set up.
  EXPECT_EQ(TrelkThreadCache_PreregisterThreadName("x", true), 0);
  EXPECT_EQ(TrelkThreadCache_RegisterCurrentThread("x"), 0);
  EXPECT_EQ(TrelkThreadCache_UnregisterThreadName("x"), 0);
  EXPECT_EQ(TrelkThreadCache_CountThreads(), 0u);
  EXPECT_EQ(TrelkThreadCache_FindCurrentThreadId(), kNone);
  boost::thread t([] {});
  EXPECT_EQ(TrelkThreadCache_FindThreadId(&t), kNone);
  EXPECT_EQ(TrelkThreadCache_PostregisterThread(&t, "x", true), 0);
  t.join();
  std::ostringstream os;
  TrelkThreadCache_PrintCache(os) << TrelkThreadCachePrint();
  EXPECT_EQ(os.str(), "");
  TrelkThreadCache_UnregisterCurrentThread();
  TrelkThreadCache_UnregisterThread(&t);
  // Still null: none of the calls above created a registry on the way.
  EXPECT_TRUE(TrelkThreadCache_DumpCacheAsJson().isNull());
}

// Drives one entry through the three end events by hand on a registry of its own, so that every
// order is reached deterministically.
class EndEvents : public ::testing::Test {
 protected:
  enum Ev { B, N, O };  // body ended, native thread exited, object deleted

  // The worker waits at the gate so that it has a native handle when it is registered. The order
  // matters: the name must be pending before the object and the announcement can refer to it.
  void SetUp() override {
    worker_ = boost::thread([this] { gate_.wait(); });
    ASSERT_EQ(cache_.registerThreadName(TIT_TRELK, "w"), 0);
    ASSERT_EQ(cache_.registerThread(&worker_, TIT_TRELK, "w"), 0);
    ASSERT_EQ(cache_.registerRunningThread(worker_.get_id(), "w"), 0);
    // Kept in a member because a joined boost::thread no longer reports its id, while the
    // body-ended event still needs it.
    id_ = worker_.get_id();
    tid_ = cache_.dumpAsJson()[0]["tid"].asInt();
  }
  // Also runs when an assertion in SetUp fails. The gate opens before the join, and the joinable()
  // check covers the test that has already joined the worker.
  void TearDown() override {
    gate_.open();
    if (worker_.joinable()) worker_.join();
  }

  // Calls the registry directly while the real worker stays at the gate, so the events are
  // simulated and their order is entirely the test's choice.
  void apply(Ev e) {
    switch (e) {
      case B: cache_.unregisterRunningThread(id_); break;
      case N: cache_.onNativeThreadExited(tid_); break;
      case O: cache_.onThreadObjectDeleted(&worker_); break;
    }
  }
  // Reads the first entry only, which is enough because this fixture keeps at most one.
  std::string state() const {
    Json::Value dump = cache_.dumpAsJson();
    return dump.empty() ? std::string("removed") : dump[0]["state"].asString();
  }

  TrelkThreadCache cache_;
  // Declared before `worker_` so that it is destroyed after it: the worker's body waits on this
  // gate.
  Gate gate_;
  boost::thread worker_;
  boost::thread::id id_;
  int tid_ = -1;
};

TEST_F(EndEvents, EveryOrderRemovesTheEntryAfterTheThirdEvent) {
  struct Case {
    std::vector<Ev> order;
    const char* afterFirst;
    const char* afterSecond;
  };
  // The second state depends only on the event still outstanding: WASTE waits for O, NATIVE for N
  // and DANGLING for B. So {B, N, O} goes RUNNING, DETACHED, WASTE, removed, and {N, B, O} reaches
  // the same WASTE by way of STOPPED.
  const Case cases[] = {
      {{B, N, O}, "DETACHED", "WASTE"},   {{B, O, N}, "DETACHED", "NATIVE"},
      {{N, B, O}, "STOPPED", "WASTE"},    {{N, O, B}, "STOPPED", "DANGLING"},
      {{O, B, N}, "CRASHING", "NATIVE"},  {{O, N, B}, "CRASHING", "DANGLING"},
  };
  for (const Case& c : cases) {
    // The enumerators index the literal: B is 0, N is 1 and O is 2, so the fourth case is reported
    // as "order NOB".
    SCOPED_TRACE(std::string("order ") + "BNO"[c.order[0]] + "BNO"[c.order[1]] + "BNO"[c.order[2]]);
    // The first case uses the entry made in SetUp. Each later case starts after a removal and
    // registers the same waiting worker again.
    if (cache_.countThreads() == 0) {
      ASSERT_EQ(cache_.registerThreadName(TIT_TRELK, "w"), 0);
      ASSERT_EQ(cache_.registerThread(&worker_, TIT_TRELK, "w"), 0);
      ASSERT_EQ(cache_.registerRunningThread(id_, "w"), 0);
    }
    // Stops the test if an earlier case left its entry half ended, since the states that follow
    // would then mean nothing.
    ASSERT_EQ(state(), "RUNNING");
    const char* expected[] = {c.afterFirst, c.afterSecond};
    for (int step = 0; step < 2; ++step) {
      apply(c.order[step]);
      EXPECT_EQ(state(), expected[step]);
      // An event that already happened changes nothing.
      for (int again = 0; again <= step; ++again) apply(c.order[again]);
      EXPECT_EQ(state(), expected[step]);
    }
    apply(c.order[2]);
    EXPECT_EQ(state(), "removed");
    EXPECT_EQ(cache_.countThreads(), 0u);
  }
}

TEST_F(EndEvents, JoinedThreadIsFoundByItsObject) {
  gate_.open();
  worker_.join();  // no native handle any more: only the recorded object identifies the entry
  // The result is CRASHING, not DANGLING, which also shows that the worker's real exit was not
  // counted here: this local registry learns of a native exit only through apply(N).
  apply(O);
  EXPECT_EQ(state(), "CRASHING");
  apply(B);
  EXPECT_EQ(state(), "NATIVE");
  apply(O);  // the object was forgotten with the move to NATIVE
  EXPECT_EQ(state(), "NATIVE");
  apply(N);
  EXPECT_EQ(state(), "removed");
}

TEST(ThreadRegistryMembers, AnnouncementBeforePostRegistration) {
  TrelkThreadCache cache;
  Gate gate;
  boost::thread t([&gate] { gate.wait(); });
  // Covers the order in which a new thread announces itself before its creator gets round to
  // registering the object.
  ASSERT_EQ(cache.registerThreadName(TIT_TRELK, "early"), 0);
  ASSERT_EQ(cache.registerRunningThread(t.get_id(), "early"), 0);
  // The name is no longer pending: the entry in the thread map gets the object.
  EXPECT_EQ(cache.registerThread(&t, TIT_TRELK, "early"), 0);
  EXPECT_EQ(cache.registerThread(&t, TIT_BASIC, "early"), -1) << "type must match";
  gate.open();
  t.join();
  // After the join only the recorded address can lead to the entry, so CRASHING proves that
  // registerThread() stored it.
  cache.onThreadObjectDeleted(&t);
  EXPECT_EQ(cache.dumpAsJson()[0]["state"].asString(), "CRASHING");
}

TEST(ThreadRegistryMembers, RefusedCallsChangeNothing) {
  TrelkThreadCache cache;
  boost::thread notStarted;
  const boost::thread::id self = boost::this_thread::get_id();
  EXPECT_EQ(cache.registerMainThread(boost::thread::id(), "m"), -1);
  EXPECT_EQ(cache.registerThreadName(TIT_TRELK, nullptr), -1);
  EXPECT_EQ(cache.registerRunningThread(self, nullptr), -1);
  EXPECT_EQ(cache.registerRunningThread(boost::thread::id(), "n"), -1);
  EXPECT_EQ(cache.registerRunningThread(self, "never-pending"), -1);
  EXPECT_EQ(cache.unregisterThreadName(nullptr), -1);
  EXPECT_EQ(cache.unregisterThreadName("unknown"), -1);
  // From here on "n" is pending, so the refusals that follow come from the object, type or name
  // passed and not from a missing announcement of the name.
  ASSERT_EQ(cache.registerThreadName(TIT_TRELK, "n"), 0);
  EXPECT_EQ(cache.registerThread(&notStarted, TIT_TRELK, "n"), -1) << "no native handle";
  EXPECT_EQ(cache.registerThread(nullptr, TIT_TRELK, "n"), -1);
  Gate gate;
  boost::thread t([&gate] { gate.wait(); });
  EXPECT_EQ(cache.registerThread(&t, TIT_MAIN, "n"), -1);
  EXPECT_EQ(cache.registerThread(&t, TIT_TRELK, nullptr), -1);
  EXPECT_EQ(cache.registerThread(&t, TIT_TRELK, "other"), -1);
  // The pending "n" is not counted; a name enters the count only once its thread has been
  // announced or registered.
  EXPECT_EQ(cache.countThreads(), 0u);
  EXPECT_EQ(cache.findThreadId(t.get_id()), kNone);
  gate.open();
  t.join();
}

TEST(ThreadRegistryMembers, PendingNamesAndAnnouncements) {
  TrelkThreadCache cache;
  const boost::thread::id self = boost::this_thread::get_id();
  ASSERT_EQ(cache.registerThreadName(TIT_BASIC, "twin"), 0);
  // The two types differ on purpose: TRELK in the dump below shows that the second registration
  // won.
  ASSERT_EQ(cache.registerThreadName(TIT_TRELK, "twin"), 0);  // replaces the pending entry
  ASSERT_EQ(cache.registerRunningThread(self, "twin"), 0);
  EXPECT_EQ(cache.registerRunningThread(self, "twin"), -1) << "second announcement finds no pending entry";
  Json::Value dump = cache.dumpAsJson();
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0]["type"].asString(), "TRELK");
  EXPECT_EQ(dump[0]["state"].asString(), "RUNNING");
  EXPECT_EQ(dump[0]["tid"].asInt(), static_cast<int>(::syscall(SYS_gettid)));
  EXPECT_EQ(cache.findThreadId(self), static_cast<uint64_t>(static_cast<int64_t>(::syscall(SYS_gettid))));
  // Withdrawing a running name is the object-deleted move; a pending one just goes.
  EXPECT_EQ(cache.unregisterThreadName("twin"), 0);
  // Withdrawing the name of a running thread acts as event O in the fixture above, so the later
  // unregisterRunningThread() leads to NATIVE.
  EXPECT_EQ(cache.dumpAsJson()[0]["state"].asString(), "CRASHING");
  ASSERT_EQ(cache.registerThreadName(TIT_TRELK, "gone"), 0);
  EXPECT_EQ(cache.unregisterThreadName("gone"), 0);
  // Refused because the name was withdrawn while pending, which leaves nothing to announce.
  EXPECT_EQ(cache.registerRunningThread(self, "gone"), -1);
  cache.unregisterRunningThread(self);
  cache.onNativeThreadExited(-1);  // ignored
  // Had -1 been taken as this thread's native exit, the third event would have removed the entry
  // and the dump would be empty.
  EXPECT_EQ(cache.dumpAsJson()[0]["state"].asString(), "NATIVE");
}

TEST(ThreadRegistryMembers, TextDumpLayout) {
  TrelkThreadCache cache;
  std::ostringstream empty;
  empty << cache;
  const std::string header = "Name                                       TID  Type State    Time\n";
  EXPECT_EQ(empty.str(),
            "THREADS:0  CREATED:0  RUNNING:0  DETACHED:0  STOPPED:0  CRASHING:0  NATIVE:0  DANGLING:0  WASTE:0\n" + header);

  // Longer than the 40-character name column. "main" is filled with 36 dots to reach 40, whereas
  // this name must appear uncut and push its row to the right.
  const std::string longName(45, 'L');
  ASSERT_EQ(cache.registerMainThread(boost::this_thread::get_id(), "main"), 0);
  boost::thread t([] {});
  ASSERT_EQ(cache.registerThreadName(TIT_TRELK, longName.c_str()), 0);
  // Announced from the test's own thread, so this row carries the same tid as the main row. It is
  // done before the join, which would clear the id.
  ASSERT_EQ(cache.registerRunningThread(t.get_id(), longName.c_str()), 0);
  cache.unregisterRunningThread(t.get_id());
  t.join();
  std::ostringstream os;
  // Unusual stream settings show that the layout does not depend on what the caller had set, and
  // the fill character must be back afterwards.
  os << std::right << std::setfill('#');
  cache.printCache(os);
  EXPECT_EQ(os.fill(), '#') << "stream state is restored";
  std::istringstream lines(os.str());
  std::string first, head, a, b, rest;
  std::getline(lines, first);
  std::getline(lines, head);
  std::getline(lines, a);
  std::getline(lines, b);
  // No fifth line: a summary, a header and one row for each of the two entries.
  EXPECT_FALSE(std::getline(lines, rest));
  EXPECT_EQ(first, "THREADS:2  CREATED:0  RUNNING:1  DETACHED:1  STOPPED:0  CRASHING:0  NATIVE:0  DANGLING:0  WASTE:0");
  EXPECT_EQ(head + "\n", header);
  const std::string tid = std::to_string(::syscall(SYS_gettid));
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?");
  // Searched together because the order of the rows is not fixed.
  const std::string both = a + "\n" + b;
  const std::regex mainLine("main\\.{36} {1,5}" + tid + "  MAIN RUNNING  \\S+");
  const std::regex longLine(longName + " {1,5}" + tid + " TRELK DETACHED \\S+");
  EXPECT_TRUE(std::regex_search(both, mainLine)) << both;
  EXPECT_TRUE(std::regex_search(both, longLine)) << both;
  std::smatch m;
  // The time is whatever follows the last space in the row; its six-digit fraction is optional.
  const std::string lastField = a.substr(a.rfind(' ') + 1);
  EXPECT_TRUE(std::regex_match(lastField, m, time)) << lastField;

  Json::Value dump = cache.dumpAsJson();
  ASSERT_EQ(dump.size(), 2u);
  for (const Json::Value& e : dump) {
    EXPECT_TRUE(e["tid"].isInt());
    const std::string start = e["start"].asString();
    EXPECT_TRUE(std::regex_match(start, m, time)) << start;
  }
}

TEST(ThreadRegistry, NamedThreadLifeWithTheProcessRegistry) {
  // Declared outside the registry's scope, because the report checked at the end is logged when
  // that scope closes.
  test::ScopedCaptureLog cap;
  {
    ScopedThreadRegistry registry;
    // The scope already holds one entry, the thread running the test, which is also the one
    // reported as left over at the end.
    EXPECT_EQ(TrelkThreadCache_CountThreads(), 1u);
    EXPECT_EQ(TrelkThreadCache_FindCurrentThreadId(), static_cast<uint64_t>(::syscall(SYS_gettid)));

    Gate gate;
    std::atomic<long> workerTid{0};
    auto* t = new TrelkBasicThread("worker", [&](const std::string& name) {
      TrelkThreadCache_RegisterCurrentThread(name.c_str());
      // Published after the registration, so a non-zero value tells the waiting test that the
      // entry is already RUNNING.
      workerTid = ::syscall(SYS_gettid);
      gate.wait();
      TrelkThreadCache_UnregisterCurrentThread();
    });
    ASSERT_TRUE(waitUntil([&] { return workerTid.load() != 0; }));
    EXPECT_EQ(registryState("worker"), "RUNNING");
    EXPECT_EQ(test::findEntry(TrelkThreadCache_DumpCacheAsJson(), "worker")["type"].asString(), "TRELK");
    EXPECT_EQ(t->tid(), static_cast<uint64_t>(workerTid.load()));
    gate.open();
    t->join(nullptr);
    // The native-exit hook has run by the time the join returns.
    EXPECT_EQ(registryState("worker"), "WASTE");
    delete t;
    EXPECT_EQ(registryState("worker"), "");
    EXPECT_EQ(TrelkThreadCache_CountThreads(), 1u);
  }
  // The exit guard reported what was left and destroyed the registry.
  EXPECT_TRUE(cap->waitFor("LEAKING THREADS:\nTHREADS:1"));
  EXPECT_TRUE(TrelkThreadCache_DumpCacheAsJson().isNull());
  EXPECT_EQ(TrelkThreadCache_CountThreads(), 0u);
}

TEST(ThreadRegistry, MisbehavingThreadsStayVisible) {
  ScopedThreadRegistry registry;
  // Owner deleted while the body runs, then the body and the native thread end.
  Gate gate;
  std::atomic<bool> announced{false};
  auto* orphan = new TrelkBasicThread("orphan", [&](const std::string& name) {
    TrelkThreadCache_RegisterCurrentThread(name.c_str());
    announced = true;
    gate.wait();
    TrelkThreadCache_UnregisterCurrentThread();
  });
  ASSERT_TRUE(waitUntil([&] { return announced.load(); }));
  // The object goes first, giving CRASHING. Waiting for the announcement beforehand ensures that
  // the entry was RUNNING and not just a pending name.
  delete orphan;
  EXPECT_EQ(registryState("orphan"), "CRASHING");
  gate.open();
  // Body end and native exit follow in quick succession on the orphan itself, so the test polls
  // for the removal and not for the state between them. The wait also keeps the gate alive while
  // the body uses it.
  EXPECT_TRUE(waitUntil([] { return registryState("orphan").empty(); }));

  // A body that never reports its end: STOPPED at the native exit, DANGLING once its object goes.
  TrelkBasicThread* careless = new TrelkBasicThread(
      "careless", [](const std::string& name) { TrelkThreadCache_RegisterCurrentThread(name.c_str()); });
  careless->join(nullptr);
  EXPECT_EQ(registryState("careless"), "STOPPED");
  delete careless;
  // The entry stays, because the body-ended event that would remove it was never reported.
  EXPECT_EQ(registryState("careless"), "DANGLING");
}

}  // namespace
}  // namespace trelk

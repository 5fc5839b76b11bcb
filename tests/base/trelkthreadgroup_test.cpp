#include "base/trelkthreadgroup.h"

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/trelkthreadbasic.h"
#include "support/capture_log.h"
#include "support/thread_registry.h"

namespace trelk {
namespace {

using test::Gate;
using test::waitUntil;

// A named thread that announces itself, waits for `gate` and then sets `done`.
TrelkBasicThread* gatedThread(const char* name, Gate& gate, std::atomic<int>* done = nullptr) {
  return new TrelkBasicThread(name, [&gate, done](const std::string& n) {
    TrelkThreadCache_RegisterCurrentThread(n.c_str());
    gate.wait();
    if (done) ++*done;
    TrelkThreadCache_UnregisterCurrentThread();
  });
}

TEST(ThreadGroup, MembershipAndRemoval) {
  TrelkThreadGroup group("g");
  Gate gate;
  TrelkBasicThread* a = gatedThread("twin", gate);
  TrelkBasicThread* b = gatedThread("twin", gate);
  TrelkBasicThread outsider;
  group.add_thread(nullptr);
  group.add_thread(a);
  group.add_thread(b);
  EXPECT_EQ(group.size(), 2);
  group.remove_thread(&outsider);
  group.remove_thread(static_cast<TrelkBasicThread*>(nullptr));
  group.remove_thread("nobody");
  EXPECT_EQ(group.size(), 2);
  EXPECT_TRUE(group.is_thread_in(std::string("twin")));
  EXPECT_FALSE(group.is_thread_in(&outsider));

  group.remove_thread("twin");  // the one added first
  EXPECT_FALSE(group.is_thread_in(a));
  EXPECT_TRUE(group.is_thread_in(b));
  EXPECT_EQ(group.size(), 1);
  gate.open();
  a->join(nullptr);
  delete a;  // back with its caller
  group.join_all();
  EXPECT_EQ(group.size(), 0);
}

TEST(ThreadGroup, CountsRunningThreadsAndJoinsAll) {
  TrelkThreadGroup group("g");
  group.join_all();  // empty: returns at once
  Gate gate;
  std::atomic<int> done{0};
  for (const char* name : {"t0", "t1", "t2"}) group.add_thread(gatedThread(name, gate, &done));
  std::atomic<bool> bodyDone{false};
  auto* finished = new TrelkBasicThread("finished", [&bodyDone](const std::string&) { bodyDone = true; });
  auto* detached = new TrelkBasicThread("detached", [](const std::string&) {});
  detached->detach();
  group.add_thread(finished);
  group.add_thread(detached);
  // A finished thread not yet joined still counts; a detached one does not.
  ASSERT_TRUE(waitUntil([&] { return bodyDone.load(); }));
  EXPECT_EQ(group.count_running_threads(), 4u);
  EXPECT_EQ(group.size(), 5);

  std::thread opener([&gate] { gate.open(); });
  group.join_all();
  opener.join();
  EXPECT_EQ(done.load(), 3) << "join_all returned before its threads ended";
  EXPECT_EQ(group.size(), 0);
  EXPECT_EQ(group.count_running_threads(), 0u);
  // The emptied group can be filled again.
  Gate again;
  group.add_thread(gatedThread("t3", again));
  EXPECT_EQ(group.count_running_threads(), 1u);
  again.open();
  group.join_all();
  EXPECT_EQ(group.size(), 0);
}

TEST(ThreadGroup, InterruptedJoinAllKeepsItsThreadsAndIsLogged) {
  test::ScopedCaptureLog cap;
  test::ScopedThreadRegistry registry;
  TrelkThreadGroup group("interrupted-group");
  Gate gate;
  group.add_thread(gatedThread("held", gate));
  ASSERT_TRUE(waitUntil([] { return test::registryState("held") == "RUNNING"; }));
  EXPECT_FALSE(group.is_inside_blocking_operation());

  boost::thread joiner([&group] { group.join_all(); });
  ASSERT_TRUE(waitUntil([&] { return group.is_inside_blocking_operation(); }));
  joiner.interrupt();
  ASSERT_TRUE(joiner.try_join_for(boost::chrono::seconds(10)));
  EXPECT_FALSE(group.is_inside_blocking_operation());
  EXPECT_TRUE(cap->waitFor("interrupted-group: join_all failed"));
  // The failure is followed by the registry's dump of this group and a stack dump.
  EXPECT_TRUE(cap->waitFor("THREADS:1 "));
  EXPECT_TRUE(cap->waitFor("STACK:"));
  EXPECT_EQ(group.size(), 1);

  group.interrupt_all();  // the held thread's wait is no boost interruption point
  EXPECT_FALSE(group.is_inside_blocking_operation());
  gate.open();
  group.join_all();
  EXPECT_EQ(group.size(), 0);
}

TEST(ThreadGroup, PrintsOnlyItsOwnThreads) {
  test::ScopedThreadRegistry registry;
  TrelkThreadGroup group("g");
  Gate gate;
  group.add_thread(gatedThread("member", gate));
  TrelkBasicThread* stranger = gatedThread("stranger", gate);
  ASSERT_TRUE(waitUntil([] { return test::registryState("member") == "RUNNING" && test::registryState("stranger") == "RUNNING"; }));
  std::ostringstream os;
  os << group;
  EXPECT_NE(os.str().find("THREADS:1 "), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("member"), std::string::npos);
  EXPECT_EQ(os.str().find("stranger"), std::string::npos);
  EXPECT_EQ(os.str().find("main"), std::string::npos);
  gate.open();
  group.join_all();
  stranger->join(nullptr);
  delete stranger;
}

// A thread of the group joins its own group (a failing join, which dumps the registry while the
// group's lock is held) while another thread prints the group from the registry and a third
// waits to add a thread. Neither lock order may wait on the other.
TEST(ThreadGroup, FailingJoinAndGroupDumpDoNotDeadlock) {
  test::ScopedCaptureLog cap;
  test::ScopedThreadRegistry registry;
  auto* group = new TrelkThreadGroup("lock-order");
  Gate release;
  Gate selfAdded;
  group->add_thread(gatedThread("first", release));
  std::atomic<bool> joinedAll{false};
  group->add_thread(new TrelkBasicThread("self-joiner", [&](const std::string& name) {
    TrelkThreadCache_RegisterCurrentThread(name.c_str());
    selfAdded.wait();
    group->join_all();  // waits for "first", then fails to join itself
    joinedAll = true;
    TrelkThreadCache_UnregisterCurrentThread();
  }));
  selfAdded.open();
  ASSERT_TRUE(waitUntil([&] { return group->is_inside_blocking_operation(); }));

  // The writer waits behind the running join_all first; a printer that then held the registry
  // lock while asking the group would wait behind the writer, and the failing join behind it.
  // The pauses only give each thread time to reach its lock: the test passes with any timing and
  // fails only when the two lock orders can meet.
  Gate late;
  auto writer = std::async(std::launch::async, [group, &late] { group->add_thread(gatedThread("late", late)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto printer = std::async(std::launch::async, [group] {
    std::ostringstream os;
    TrelkThreadCache_PrintGroup(os, group);
    return os.str();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.open();

  const bool ok = waitUntil([&] { return joinedAll.load(); }, 15000) &&
                  printer.wait_for(std::chrono::seconds(15)) == std::future_status::ready &&
                  writer.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  if (!ok) {
    // Leave the stuck threads their objects rather than hang in destructors.
    ADD_FAILURE() << "deadlock between the registry's and the group's locks";
    std::quick_exit(1);
  }
  EXPECT_TRUE(cap->waitFor("self-joiner: join failed"));
  EXPECT_TRUE(cap->waitFor("THREADS:")) << "the failing join dumps the registry";
  late.open();
  group->join_all();
  EXPECT_EQ(group->size(), 0);
  delete group;
}

}  // namespace
}  // namespace trelk

#include "framework/automata_list.h"

#include <functional>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "framework/root_automata.h"
#include "framework/timer_channel.h"
#include "support/capture_log.h"
#include "support/test_actors.h"

namespace trelk {
namespace test {
namespace {

using Clock = AutomataList::Clock;
using std::chrono::milliseconds;

// A started list with its timer channel; stopped and joined at the end of each test.
class AutomataListTest : public ::testing::Test {
 protected:
  void startList(int workers) {
    list = AutomataList::create("test", workers);
    timer = TimerChannel::create(list, 1);
    list->setTimerChannel(timer);
    ASSERT_TRUE(list->start());
  }
  void TearDown() override {
    if (!list) return;
    list->stop();
    timer->stop();
    list->join();
  }
  boost::shared_ptr<ProbeAutomata> add(const AutomataId& id) {
    auto a = probe(id);
    EXPECT_TRUE(list->insertAutomata(a));
    return a;
  }
  void send(const AutomataId& to, int n, const AutomataId& zink = AutomataId()) {
    list->sendMessage(boost::make_shared<NumberedMessage>(to, n, zink));
  }

  boost::shared_ptr<AutomataList> list;
  boost::shared_ptr<TimerChannel> timer;
};

TEST_F(AutomataListTest, MessagesToOneActorNeverOverlap) {
  startList(4);
  auto a = add(AutomataId('a', 1, 0));
  std::atomic<int> inside{0}, most{0};
  a->onEvent = [&](const boost::shared_ptr<Message>&) {
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // the event's own work
    --inside;
  };
  const int count = 40;
  for (int i = 0; i < count; ++i) send(a->getAutomataId(), i);
  ASSERT_TRUE(waitUntil([&] { return a->handledMessages() == uint64_t(count); }, 20000));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(a->seen().size(), size_t(count));
}

TEST_F(AutomataListTest, MessagesToTwoActorsOverlap) {
  startList(2);
  auto a = add(AutomataId('a', 1, 0));
  auto b = add(AutomataId('a', 2, 0));
  std::promise<void> aInside, bInside;
  std::shared_future<void> aIn = aInside.get_future().share(), bIn = bInside.get_future().share();
  std::atomic<bool> aSawB{false}, bSawA{false};
  // Each event waits until the other actor's event has begun: only possible side by side.
  a->onEvent = [&](const boost::shared_ptr<Message>&) {
    aInside.set_value();
    aSawB = bIn.wait_for(milliseconds(5000)) == std::future_status::ready;
  };
  b->onEvent = [&](const boost::shared_ptr<Message>&) {
    bInside.set_value();
    bSawA = aIn.wait_for(milliseconds(5000)) == std::future_status::ready;
  };
  send(a->getAutomataId(), 1);
  send(b->getAutomataId(), 2);
  ASSERT_TRUE(
      waitUntil([&] { return a->handledMessages() == 1 && b->handledMessages() == 1; }, 15000));
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(bSawA);
}

TEST_F(AutomataListTest, BusyActorsMessageIsHandledAfterReleaseAndCountedBlocked) {
  startList(1);  // one worker: a worker waiting for the busy actor would hold up the other one
  auto a = add(AutomataId('a', 1, 0));
  auto other = add(AutomataId('a', 2, 0));
  auto message = boost::make_shared<NumberedMessage>(a->getAutomataId(), 7);
  uint64_t blocked = 0;
  {
    // Held here, the actor is busy for every worker.
    boost::unique_lock<boost::recursive_mutex> busy(a->mutex());
    const auto start = Clock::now();
    list->sendMessage(message);
    send(other->getAutomataId(), 8);
    ASSERT_TRUE(
        waitUntil([&] { return other->handledMessages() == 1 && a->blockedMessages() >= 3; }));
    blocked = a->blockedMessages();
    const auto heldMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    // Each new try comes no sooner than the re-post delay after the last one.
    EXPECT_LE(blocked, uint64_t(1 + heldMs / AutomataList::BUSY_REPOST_MS));
    EXPECT_EQ(a->handledMessages(), 0u);
    EXPECT_FALSE(message->isExecuted());
  }
  ASSERT_TRUE(waitUntil([&] { return a->handledMessages() == 1; }));
  EXPECT_TRUE(message->isExecuted());
  EXPECT_EQ(a->seen(), std::vector<int>{7});

  const Json::Value dump = list->dumpAsJson();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_GE(dump[0]["blocked_messages"].asUInt64(), blocked);
  EXPECT_EQ(dump[0]["handled_messages"].asUInt64(), 1u);
  EXPECT_EQ(dump[1]["blocked_messages"].asUInt64(), 0u);
}

TEST_F(AutomataListTest, MissingTargetRedirectsOnceOrDrops) {
  ScopedCaptureLog cap;
  Log::enableString("automatlst.debug", __FILE__, __LINE__);
  startList(1);  // one worker: messages are handled in the order sent
  auto target = add(AutomataId('t', 1, 0));
  auto zink = add(AutomataId('z', 1, 0));
  const AutomataId missing('m', 9, 9);
  struct Case {
    AutomataId to, redirect;
    bool byTarget, byZink;
  } cases[] = {
      {target->getAutomataId(), zink->getAutomataId(), true, false},  // present: no redirect
      {missing, zink->getAutomataId(), false, true},                  // redirected once
      {missing, AutomataId('m', 9, 8), false, false},                 // redirect target missing too
      {missing, AutomataId(), false, false},                          // empty redirect: dropped
      {AutomataId(), AutomataId(), false, false},                     // the empty id has no actor
  };
  int n = 0;
  std::vector<boost::shared_ptr<Message>> sent;
  for (const Case& c : cases) {
    sent.push_back(boost::make_shared<NumberedMessage>(c.to, n++, c.redirect));
    list->sendMessage(sent.back());
  }
  send(target->getAutomataId(), 99);  // the last one: all before it are through
  ASSERT_TRUE(waitUntil([&] { return !target->seen().empty() && target->seen().back() == 99; }));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    const auto t = target->seen(), z = zink->seen();
    EXPECT_EQ(std::count(t.begin(), t.end(), int(i)), cases[i].byTarget ? 1 : 0);
    EXPECT_EQ(std::count(z.begin(), z.end(), int(i)), cases[i].byZink ? 1 : 0);
    EXPECT_EQ(sent[i]->isExecuted(), cases[i].byTarget || cases[i].byZink);
  }
  EXPECT_TRUE(cap->waitFor("No automata for message, dropped"));
}

// The actor is chosen when the message is dispatched, not when it was sent: a replaced actor's
// successor under the same id gets it, and so does a destination that appeared after a message
// was sent towards its redirect id.
TEST_F(AutomataListTest, DispatchFindsTheActorsListedWhenTheMessageIsTaken) {
  startList(1);  // one worker, held in an event while the list changes
  auto gate = add(AutomataId('g', 1, 0));
  std::promise<void> entered, release;
  std::shared_future<void> go = release.get_future().share();
  gate->onEvent = [&](const boost::shared_ptr<Message>&) {
    entered.set_value();
    (void)go.wait_for(milliseconds(10000));
  };
  auto old = add(AutomataId('a', 1, 0));
  auto zink = add(AutomataId('z', 1, 0));
  const AutomataId late('d', 1, 0);
  send(gate->getAutomataId(), 0);
  ASSERT_EQ(entered.get_future().wait_for(milliseconds(10000)), std::future_status::ready);

  send(old->getAutomataId(), 1);
  send(late, 2, zink->getAutomataId());
  // Replace the first actor and add the late destination while both messages are queued.
  ASSERT_TRUE(old->closeAutomata());
  EXPECT_EQ(list->collectGarbage(Clock::now(), 60000), 1u);
  auto successor = add(old->getAutomataId());
  auto destination = add(late);
  release.set_value();

  ASSERT_TRUE(waitUntil([&] { return successor->handledMessages() == 1 && destination->handledMessages() == 1; }));
  EXPECT_EQ(successor->seen(), std::vector<int>{1});
  EXPECT_EQ(destination->seen(), std::vector<int>{2});
  EXPECT_TRUE(old->seen().empty());
  EXPECT_TRUE(zink->seen().empty());
}

// A message that cannot even describe itself.
struct UnprintableMessage : NumberedMessage {
  UnprintableMessage(const AutomataId& to, int n) : NumberedMessage(to, n) {}
  std::string toString() const override { throw std::runtime_error("no text"); }
};

TEST_F(AutomataListTest, HandlerExceptionsAreLoggedAndTheWorkerGoesOn) {
  ScopedCaptureLog cap;
  startList(1);
  auto a = add(AutomataId('a', 1, 0));
  a->onEvent = [](const boost::shared_ptr<Message>& m) {
    const int n = boost::static_pointer_cast<NumberedMessage>(m)->number;
    if (n == 1) throw std::runtime_error("boom");
    if (n == 2) throw 42;
    if (n == 3) throw std::logic_error("unprintable");
  };
  send(a->getAutomataId(), 1);
  send(a->getAutomataId(), 2);
  list->sendMessage(boost::make_shared<UnprintableMessage>(a->getAutomataId(), 3));
  send(a->getAutomataId(), 4);
  ASSERT_TRUE(waitUntil([&] { return a->handledMessages() == 4; }));
  EXPECT_EQ(a->seen(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(cap->waitFor("boom"));
  EXPECT_TRUE(cap->waitFor("Unknown exception in automata"));
  EXPECT_TRUE(cap->waitFor("unprintable"));
}

TEST_F(AutomataListTest, InsertRefusesNullEmptyTakenIdsAndAStoppedList) {
  list = AutomataList::create("insert", 1);
  timer = TimerChannel::create(list, 1);
  EXPECT_FALSE(list->insertAutomata(nullptr));
  EXPECT_FALSE(list->insertAutomata(probe(AutomataId())));
  auto first = probe(AutomataId('a', 1, 2));
  EXPECT_TRUE(list->insertAutomata(first));
  EXPECT_FALSE(list->insertAutomata(probe(AutomataId('a', 1, 2))));
  EXPECT_EQ(list->findAutomata(AutomataId('a', 1, 2)), first);
  list->stop();
  EXPECT_FALSE(list->insertAutomata(probe(AutomataId('a', 1, 3))));
  EXPECT_EQ(list->size(), 0u);
}

TEST_F(AutomataListTest, DumpListsEveryActorInIdOrder) {
  startList(1);
  auto b = add(AutomataId('b', 0, 0));
  auto a = add(AutomataId('a', 2, 1));
  send(a->getAutomataId(), 1);
  ASSERT_TRUE(waitUntil([&] { return a->handledMessages() == 1; }));
  const Json::Value dump = list->dumpAsJson();
  ASSERT_TRUE(dump.isArray());
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[0]["aid"].asString(), "('a', 2, 1)");
  EXPECT_EQ(dump[0]["info"].asString(), "Automata ('a', 2, 1)");
  EXPECT_EQ(dump[0]["handled_messages"].asUInt64(), 1u);
  EXPECT_EQ(dump[0]["blocked_messages"].asUInt64(), 0u);
  EXPECT_EQ(dump[1]["aid"].asString(), "('b', 0, 0)");
  EXPECT_EQ(dump[1]["handled_messages"].asUInt64(), 0u);
}

TEST_F(AutomataListTest, CollectionClosesIdleActorsOnceAndKeepsTheOthers) {
  list = AutomataList::create("gc", 1);
  timer = TimerChannel::create(list, 1);
  auto idle = add(AutomataId('i', 1, 0));
  idle->setMaxIdleTime(100);
  auto idleByDefault = add(AutomataId('i', 2, 0));  // own limit 0: the default below
  auto active = add(AutomataId('a', 1, 0));
  active->setMaxIdleTime(60000);
  auto persistent = add(AutomataId('p', 1, 0));
  persistent->setPersistent(true);
  persistent->setMaxIdleTime(1);
  auto root = boost::make_shared<TestRoot>(nullptr, AutomataId('C', 0, 0));
  ASSERT_TRUE(list->insertAutomata(root));
  auto busy = add(AutomataId('b', 1, 0));
  busy->setMaxIdleTime(1);
  auto finished = add(AutomataId('f', 1, 0));
  EXPECT_TRUE(finished->closeAutomata());  // the actor ended itself

  const Clock::time_point later = Clock::now() + milliseconds(1000);
  {
    // Another thread is at work in the busy actor (a recursive mutex would let this one in).
    std::promise<void> locked, release;
    std::thread worker([&] {
      boost::unique_lock<boost::recursive_mutex> holding(busy->mutex());
      locked.set_value();
      release.get_future().wait_for(milliseconds(10000));
    });
    locked.get_future().wait();
    EXPECT_EQ(list->collectGarbage(later, 500), 3u);
    release.set_value();
    worker.join();
  }
  EXPECT_EQ(idle->closes, 1);
  EXPECT_EQ(idleByDefault->closes, 1);
  EXPECT_EQ(finished->closes, 1);  // removed, not closed again
  EXPECT_EQ(active->closes, 0);
  EXPECT_EQ(persistent->closes, 0);
  EXPECT_EQ(busy->closes, 0);
  EXPECT_FALSE(list->findAutomata(idle->getAutomataId()));
  EXPECT_FALSE(list->findAutomata(finished->getAutomataId()));
  EXPECT_TRUE(list->findAutomata(active->getAutomataId()));
  EXPECT_TRUE(list->findAutomata(persistent->getAutomataId()));
  EXPECT_TRUE(list->findAutomata(root->getAutomataId()));

  // Once the busy actor is free it goes; nobody is closed twice.
  EXPECT_EQ(list->collectGarbage(later, 500), 1u);
  EXPECT_EQ(busy->closes, 1);
  EXPECT_EQ(list->collectGarbage(later, 500), 0u);
  for (const auto& a : {idle, idleByDefault, finished, busy}) EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(list->size(), 3u);  // active, persistent, root
}

// A worker held inside `blocker`'s event until `release` is set.
struct HeldWorker {
  std::promise<void> inside, release;
  void hold(ProbeAutomata& blocker) {
    std::shared_future<void> go = release.get_future().share();
    blocker.onEvent = [this, go](const boost::shared_ptr<Message>&) {
      inside.set_value();
      go.wait_for(milliseconds(20000));
    };
  }
};

TEST_F(AutomataListTest, ActorWithAQueuedMessageIsNotCollected) {
  startList(1);
  auto blocker = add(AutomataId('b', 1, 0));
  auto a = add(AutomataId('a', 1, 0));
  a->setMaxIdleTime(100);
  HeldWorker held;
  held.hold(*blocker);
  std::future<void> inside = held.inside.get_future();
  send(blocker->getAutomataId(), 1);
  ASSERT_EQ(inside.wait_for(milliseconds(10000)), std::future_status::ready);
  // The only worker is busy: the message for `a` waits in the queue while `a` is long idle.
  auto message = boost::make_shared<NumberedMessage>(a->getAutomataId(), 2);
  list->sendMessage(message);
  EXPECT_EQ(list->collectGarbage(Clock::now() + milliseconds(1000), 500), 0u);
  EXPECT_TRUE(list->findAutomata(a->getAutomataId()));
  held.release.set_value();
  ASSERT_TRUE(waitUntil([&] { return message->isExecuted(); }));
  EXPECT_EQ(a->seen(), std::vector<int>{2});
  EXPECT_EQ(a->closes, 0);
  // Handled and idle again: now it goes.
  ASSERT_TRUE(waitUntil([&] {
    (void)list->collectGarbage(Clock::now() + milliseconds(1000), 500);
    return a->closes == 1;
  }));
}

TEST_F(AutomataListTest, ActorWithAReIssuedMessageIsNotCollected) {
  startList(1);
  auto a = add(AutomataId('a', 1, 0));
  a->setMaxIdleTime(100);
  auto message = boost::make_shared<NumberedMessage>(a->getAutomataId(), 3);
  {
    // Held by another thread, as an io handler would: the message is re-posted, not queued.
    std::promise<void> locked, release;
    std::thread holder([&] {
      boost::unique_lock<boost::recursive_mutex> holding(a->mutex());
      locked.set_value();
      release.get_future().wait_for(milliseconds(10000));
    });
    locked.get_future().wait();
    list->sendMessage(message);
    EXPECT_TRUE(waitUntil([&] { return a->blockedMessages() >= 1; }));
    release.set_value();
    holder.join();
  }
  // Whether the re-post has come back yet or not, the message is never lost to a collection.
  EXPECT_EQ(list->collectGarbage(Clock::now() + milliseconds(1000), 500) == 1, a->closes == 1);
  ASSERT_TRUE(waitUntil([&] { return message->isExecuted(); }));
  EXPECT_EQ(a->seen(), std::vector<int>{3});
}

// Holds a worker inside `a`'s next event until release(), and records whether close ever ran
// while an event was inside the actor.
struct OverlapWatch {
  std::promise<void> entered, released;
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  // True once the worker is inside the event that `send` causes.
  bool hold(ProbeAutomata& a, const std::function<void()>& send) {
    std::shared_future<void> go = released.get_future().share();
    a.onEvent = [this, go](const boost::shared_ptr<Message>&) {
      inside = true;
      entered.set_value();
      go.wait_for(milliseconds(20000));
      inside = false;
    };
    a.onClose = [this] { overlapped = overlapped || inside; };
    send();
    return entered.get_future().wait_for(milliseconds(10000)) == std::future_status::ready;
  }
  void release() { released.set_value(); }
};

TEST_F(AutomataListTest, StopClosesABusyActorOnlyAfterItsEvent) {
  startList(2);
  auto a = add(AutomataId('a', 1, 0));
  OverlapWatch watch;
  ASSERT_TRUE(watch.hold(*a, [&] { send(a->getAutomataId(), 1); }));
  std::future<void> stopping = std::async(std::launch::async, [this] { list->stop(); });
  // The stop waits for the event: no close yet.
  EXPECT_FALSE(waitUntil([&] { return a->closes > 0; }, 100));
  watch.release();
  ASSERT_EQ(stopping.wait_for(milliseconds(10000)), std::future_status::ready);
  EXPECT_EQ(a->closes, 1);
  EXPECT_FALSE(watch.overlapped);
}

TEST_F(AutomataListTest, ActorStillBusyWhenTheStopGivesUpIsClosedByItsWorker) {
  startList(1);
  auto a = add(AutomataId('a', 1, 0));
  OverlapWatch watch;
  ASSERT_TRUE(watch.hold(*a, [&] { send(a->getAutomataId(), 1); }));
  const auto start = Clock::now();
  list->stop();  // bounded: returns with the event still running
  EXPECT_GE(Clock::now() - start, milliseconds(AutomataList::CLOSE_WAIT_MS));
  EXPECT_EQ(a->closes, 0);
  watch.release();
  ASSERT_TRUE(waitUntil([&] { return a->closes == 1; }));
  list->join();
  EXPECT_EQ(a->closes, 1);
  EXPECT_FALSE(watch.overlapped);
}

TEST_F(AutomataListTest, StopFromInsideAnEventClosesEveryActor) {
  startList(2);
  auto a = add(AutomataId('a', 1, 0));
  auto b = add(AutomataId('a', 2, 0));
  a->onEvent = [this](const boost::shared_ptr<Message>&) { list->stop(); };
  send(a->getAutomataId(), 1);
  ASSERT_TRUE(
      waitUntil([&] { return list->isStopped() && a->closes == 1 && b->closes == 1; }, 10000));
  list->join();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST_F(AutomataListTest, StopClosesEveryActorOnceAndDropsLaterMessages) {
  startList(2);
  auto a = add(AutomataId('a', 1, 0));
  auto b = add(AutomataId('a', 2, 0));
  list->stop();
  list->stop();
  EXPECT_TRUE(list->isStopped());
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(list->size(), 0u);
  auto message = boost::make_shared<NumberedMessage>(a->getAutomataId(), 1);
  list->sendMessage(message);
  list->join();
  EXPECT_FALSE(message->isExecuted());
  EXPECT_EQ(a->handledMessages(), 0u);
  EXPECT_FALSE(list->start());
}

// The lone worker takes what is queued in bursts: every sender's messages reach each actor once
// and in the order that sender sent them.
TEST_F(AutomataListTest, LoneWorkerHandlesEveryMessageOnceInEachSendersOrder) {
  startList(1);
  const int actors = 3, senders = 4, each = 600;
  std::vector<boost::shared_ptr<ProbeAutomata>> targets;
  for (int a = 0; a < actors; ++a) targets.push_back(add(AutomataId('a', uint32_t(a + 1), 0)));
  std::vector<std::thread> threads;
  for (int p = 0; p < senders; ++p) {
    threads.emplace_back([this, p, actors, each] {
      for (int i = 0; i < each; ++i) send(AutomataId('a', uint32_t(i % actors + 1), 0), p * 100000 + i);
    });
  }
  for (auto& t : threads) t.join();
  const uint64_t perActor = uint64_t(senders * each / actors);
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& a : targets)
      if (a->handledMessages() < perActor) return false;
    return true;
  }, 20000));
  for (const auto& a : targets) {
    EXPECT_EQ(a->handledMessages(), perActor);
    std::vector<int> last(senders, -1);
    for (int n : a->seen()) {
      const int p = n / 100000, i = n % 100000;
      EXPECT_GT(i, last[p]) << "sender " << p << " out of order at actor " << a->getAutomataId();
      last[p] = i;
    }
  }
}

// A stop from inside an event ends what the lone worker had taken along with that event.
TEST_F(AutomataListTest, StopInsideAnEventDropsTheRestOfWhatTheLoneWorkerTook) {
  startList(1);
  auto blocker = add(AutomataId('b', 1, 0));
  auto a = add(AutomataId('a', 1, 0));
  a->onEvent = [this](const boost::shared_ptr<Message>&) { list->stop(); };
  HeldWorker held;
  held.hold(*blocker);
  std::future<void> inside = held.inside.get_future();
  send(blocker->getAutomataId(), 0);
  ASSERT_EQ(inside.wait_for(milliseconds(10000)), std::future_status::ready);
  // Queued while the only worker is held: taken together once it is free.
  std::vector<boost::shared_ptr<NumberedMessage>> messages;
  for (int i = 1; i <= 10; ++i) {
    messages.push_back(boost::make_shared<NumberedMessage>(a->getAutomataId(), i));
    list->sendMessage(messages.back());
  }
  held.release.set_value();
  ASSERT_TRUE(waitUntil([&] { return list->isStopped() && a->closes == 1; }, 10000));
  list->join();
  EXPECT_EQ(a->seen(), std::vector<int>{1});
  EXPECT_TRUE(messages[0]->isExecuted());
  for (size_t i = 1; i < messages.size(); ++i) EXPECT_FALSE(messages[i]->isExecuted());
  EXPECT_EQ(a->closes, 1);
}

// A closed actor that a collection takes out of the map while a message for it is still queued
// stays alive until that message is done with, and is let go of afterwards.
TEST_F(AutomataListTest, CollectedActorLivesUntilItsQueuedMessageIsDone) {
  startList(1);
  auto blocker = add(AutomataId('b', 1, 0));
  auto after = add(AutomataId('c', 1, 0));
  boost::weak_ptr<ProbeAutomata> watch;
  HeldWorker held;
  held.hold(*blocker);
  std::future<void> inside = held.inside.get_future();
  send(blocker->getAutomataId(), 0);
  ASSERT_EQ(inside.wait_for(milliseconds(10000)), std::future_status::ready);
  {
    auto a = add(AutomataId('a', 1, 0));
    watch = a;
    send(a->getAutomataId(), 1);
    ASSERT_TRUE(a->closeAutomata());
  }
  send(after->getAutomataId(), 2);  // handled after the message for the collected actor
  EXPECT_EQ(list->collectGarbage(Clock::now(), 60000), 1u);
  EXPECT_FALSE(list->findAutomata(AutomataId('a', 1, 0)));
  EXPECT_FALSE(watch.expired()) << "a queued message still counts for it";
  held.release.set_value();
  ASSERT_TRUE(waitUntil([&] { return after->handledMessages() == 1; }));
  EXPECT_EQ(list->collectGarbage(Clock::now(), 60000), 0u);
  EXPECT_TRUE(watch.expired());
}

// Once its workers have ended, the list holds none of the actors it stopped, however the
// stop came (here from inside an event, with more queued and in other workers' hands).
TEST_F(AutomataListTest, JoinLetsGoOfEveryStoppedActor) {
  startList(2);
  boost::weak_ptr<ProbeAutomata> watchA, watchB;
  {
    auto a = add(AutomataId('a', 1, 0));
    auto b = add(AutomataId('a', 2, 0));
    watchA = a;
    watchB = b;
    a->onEvent = [this](const boost::shared_ptr<Message>&) { list->stop(); };
    for (int i = 0; i < 20; ++i) send(AutomataId('a', uint32_t(1 + i % 2), 0), i);
  }
  ASSERT_TRUE(waitUntil([&] { return list->isStopped(); }, 10000));
  list->join();
  // A message re-posted meanwhile holds its actor until the timer channel hands it back.
  EXPECT_TRUE(waitUntil([&] { return watchA.expired() && watchB.expired(); }));
}

// A message re-posted for a busy actor may come back after its list is gone: the timer channel
// then drops it, and its count ends on an actor that is still there.
TEST_F(AutomataListTest, RepostedMessageMayOutliveItsList) {
  startList(1);
  boost::weak_ptr<ProbeAutomata> watch;
  boost::weak_ptr<AutomataList> watchList = list;
  auto message = boost::make_shared<NumberedMessage>(AutomataId('a', 1, 0), 1);
  std::promise<void> locked, release;
  std::thread holder;
  {
    auto a = add(AutomataId('a', 1, 0));
    watch = a;
    holder = std::thread([a, &locked, &release] {
      boost::unique_lock<boost::recursive_mutex> holding(a->mutex());
      locked.set_value();
      release.get_future().wait_for(milliseconds(10000));
    });
    locked.get_future().wait();
    list->sendMessage(message);
    EXPECT_TRUE(waitUntil([&] { return a->blockedMessages() >= 1; }));
  }
  list->stop();
  list->join();
  list.reset();
  ASSERT_TRUE(waitUntil([&] { return watchList.expired(); }));
  release.set_value();
  holder.join();
  // The re-post, if still waiting, holds the actor; the timer channel's stop lets go of both.
  timer->stop();
  ASSERT_TRUE(waitUntil([&] { return timer->pending() == 0u && watch.expired(); }));
  EXPECT_FALSE(message->isExecuted());
}

}  // namespace
}  // namespace test
}  // namespace trelk

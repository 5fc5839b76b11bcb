#include "framework/application.h"

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/automata_list.h"
#include "framework/timer_channel.h"
#include "support/manual_clock.h"
#include "support/test_actors.h"

namespace trelk {
namespace test {
namespace {

using std::chrono::milliseconds;

// Records the order of stop and close calls, and whether run came first.
class FakeChannel : public NetworkChannel {
 public:
  explicit FakeChannel(std::vector<std::string>* calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  void run() override { record("run"); }
  void stop() override { record("stop"); }
  void close() override { record("close"); }
  void sendMessage(const trelk::Endpoint&, const boost::shared_ptr<Message>&) override { record("send"); }

 private:
  void record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_->push_back(name_ + "." + what);
  }
  std::mutex mutex_;
  std::vector<std::string>* calls_;
  std::string name_;
};

// Records the steps it runs; `failAt` names the step that fails with code `failCode`.
class RecordingApplication : public Application {
 public:
  explicit RecordingApplication(std::string failAt = "", int failCode = 0)
      : Application("recording", 2, nullptr), failAt_(std::move(failAt)), failCode_(failCode) {}
  ~RecordingApplication() override { stop(true); }

  std::vector<std::string> steps;
  bool listBeforePre = false, timerAfterRoot = false, noTimerAtRoot = false;

 protected:
  bool initPre(int& err) override {
    listBeforePre = getAutomataList() != nullptr;
    return step("initPre", err);
  }
  bool initRootAutomata(int& err) override {
    noTimerAtRoot = getTimerChannel() == nullptr;
    return step("initRootAutomata", err);
  }
  bool initChannels(int& err) override {
    timerAfterRoot = getTimerChannel() != nullptr;
    return step("initChannels", err);
  }
  bool initPost(int& err) override { return step("initPost", err); }

 private:
  bool step(const std::string& name, int& err) {
    steps.push_back(name);
    if (name != failAt_) return true;
    err = failCode_;
    return false;
  }
  std::string failAt_;
  int failCode_;
};

TEST(Application, InitialiseRunsEveryStepOnceInOrder) {
  RecordingApplication app;
  int err = -1;
  ASSERT_TRUE(app.initialise(err));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(app.steps, (std::vector<std::string>{"initPre", "initRootAutomata", "initChannels", "initPost"}));
  EXPECT_TRUE(app.listBeforePre);
  EXPECT_TRUE(app.noTimerAtRoot);
  EXPECT_TRUE(app.timerAfterRoot);
  EXPECT_EQ(app.state(), Application::State::INITIALISED);
  EXPECT_TRUE(app.initialise(err));
  EXPECT_EQ(app.steps.size(), 4u);
}

TEST(Application, FirstFailingStepFailsInitialiseWithItsCode) {
  const std::vector<std::string> all = {"initPre", "initRootAutomata", "initChannels", "initPost"};
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i]);
    RecordingApplication app(all[i], 1000 + int(i));
    int err = 0;
    EXPECT_FALSE(app.initialise(err));
    EXPECT_EQ(err, 1000 + int(i));
    EXPECT_EQ(app.steps, std::vector<std::string>(all.begin(), all.begin() + i + 1));
    EXPECT_EQ(app.state(), Application::State::INIT_FAILED);
    // Once only: a second call gives the same answer without running anything.
    err = 0;
    EXPECT_FALSE(app.initialise(err));
    EXPECT_EQ(err, 1000 + int(i));
    EXPECT_EQ(app.steps.size(), i + 1);
    EXPECT_FALSE(app.run());
  }
}

TEST(Application, StepFailingWithoutACodeGivesInitializationError) {
  RecordingApplication app("initChannels", 0);
  int err = 0;
  EXPECT_FALSE(app.initialise(err));
  EXPECT_EQ(err, 2000024);
}

TEST(Application, RunStartsChannelsThenDispatchesMessages) {
  std::vector<std::string> calls;
  RecordingApplication app;
  EXPECT_FALSE(app.run());  // not initialised
  int err = 0;
  ASSERT_TRUE(app.initialise(err));
  EXPECT_TRUE(app.addChannel(boost::make_shared<FakeChannel>(&calls, "udp")));
  auto actor = probe(AutomataId('a', 1, 0), &app);
  ASSERT_TRUE(app.addAutomata(actor));
  ASSERT_TRUE(app.run());
  EXPECT_FALSE(app.run());
  EXPECT_EQ(calls, std::vector<std::string>{"udp.run"});
  EXPECT_EQ(app.state(), Application::State::RUNNING);
  app.getAutomataList()->sendMessage(boost::make_shared<NumberedMessage>(actor->getAutomataId(), 1));
  EXPECT_TRUE(waitUntil([&] { return actor->handledMessages() == 1; }));
}

// On a clock of the test's own, timed messages wait for that clock, while a busy actor's message
// is tried again in real time: the test never has to move time for the list's own retries.
TEST(Application, OnAManualClockTimedMessagesWaitForItAndBusyRetriesDoNot) {
  auto clock = std::make_shared<ManualClock>();
  class ClockedApplication : public Application {
   public:
    explicit ClockedApplication(std::shared_ptr<Clock> time)
        : Application("clocked", 2, nullptr, std::move(time)) {}
    ~ClockedApplication() override { stop(true); }
  } app(clock);
  int err = 0;
  ASSERT_TRUE(app.initialise(err));
  auto actor = probe(AutomataId('a', 1, 0), &app);
  ASSERT_TRUE(app.addAutomata(actor));
  ASSERT_TRUE(app.run());

  ASSERT_TRUE(app.getTimerChannel()->registerTimedMessage(
      1000, boost::make_shared<NumberedMessage>(actor->getAutomataId(), 1)));
  {
    boost::unique_lock<boost::recursive_mutex> busy(actor->mutex());
    app.getAutomataList()->sendMessage(
        boost::make_shared<NumberedMessage>(actor->getAutomataId(), 2));
    ASSERT_TRUE(waitUntil([&] { return actor->blockedMessages() >= 1; }));
  }
  ASSERT_TRUE(waitUntil([&] { return actor->handledMessages() == 1; }));
  EXPECT_EQ(actor->seen(), std::vector<int>{2});
  clock->advance(999);
  EXPECT_EQ(app.getTimerChannel()->pending(), 1u);
  clock->advance(1);
  ASSERT_TRUE(waitUntil([&] { return actor->handledMessages() == 2; }));
  EXPECT_EQ(actor->seen(), (std::vector<int>{2, 1}));
}

TEST(Application, StopClosesEverythingOnceAndLaterStopsDoNothing) {
  std::vector<std::string> calls;
  auto app = std::make_unique<RecordingApplication>();
  int err = 0;
  ASSERT_TRUE(app->initialise(err));
  auto a = probe(AutomataId('a', 1, 0), app.get());
  auto b = probe(AutomataId('a', 2, 0), app.get());
  ASSERT_TRUE(app->addAutomata(a));
  ASSERT_TRUE(app->addAutomata(b));
  // Actors are closed before any channel stops; the order of the two actors is free.
  std::vector<std::string> closed;
  a->onClose = [&] { closed.push_back("a.close " + std::to_string(calls.size())); };
  b->onClose = [&] { closed.push_back("b.close " + std::to_string(calls.size())); };
  auto udp = boost::make_shared<FakeChannel>(&calls, "udp");
  ASSERT_TRUE(app->addChannel(udp));
  ASSERT_TRUE(app->addChannel(udp));  // once in the set
  ASSERT_TRUE(app->addChannel(boost::make_shared<FakeChannel>(&calls, "ws")));
  ASSERT_TRUE(app->run());
  auto pending = boost::make_shared<NumberedMessage>(a->getAutomataId(), 1);
  ASSERT_TRUE(app->getTimerChannel()->registerTimedMessage(60000, pending));

  app->stop(false);
  EXPECT_EQ(app->state(), Application::State::STOPPED);
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_TRUE(app->getTimerChannel()->isStopped());
  EXPECT_EQ(app->getTimerChannel()->pending(), 0u);
  EXPECT_EQ(calls, (std::vector<std::string>{"udp.run", "ws.run", "udp.stop", "udp.close", "ws.stop", "ws.close"}));
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"a.close 2", "b.close 2"}));

  app->stop(false);
  app->stop(true);
  app->waitUntilStopped();
  EXPECT_FALSE(app->addChannel(boost::make_shared<FakeChannel>(&calls, "late")));
  EXPECT_FALSE(app->addAutomata(probe(AutomataId('a', 3, 0), app.get())));
  EXPECT_FALSE(app->run());
  EXPECT_FALSE(app->initialise(err));
  EXPECT_EQ(err, 2000024);
  app.reset();
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
  EXPECT_EQ(calls.size(), 6u);
}

TEST(Application, StopFromInsideAnActorDoesNotDeadlock) {
  auto app = std::make_unique<RecordingApplication>();
  int err = 0;
  ASSERT_TRUE(app->initialise(err));
  auto stopper = probe(AutomataId('s', 1, 0), app.get());
  auto other = probe(AutomataId('o', 1, 0), app.get());
  ASSERT_TRUE(app->addAutomata(stopper));
  ASSERT_TRUE(app->addAutomata(other));
  std::atomic<bool> stopReturned{false};
  stopper->onEvent = [&](const boost::shared_ptr<Message>&) {
    stopper->getApplication()->stop(true);
    stopper->getApplication()->stop(true);
    stopReturned = true;
  };
  ASSERT_TRUE(app->run());
  app->getAutomataList()->sendMessage(boost::make_shared<NumberedMessage>(stopper->getAutomataId(), 1));
  auto waited = std::async(std::launch::async, [&] { app->waitUntilStopped(); });
  ASSERT_EQ(waited.wait_for(milliseconds(10000)), std::future_status::ready);
  EXPECT_TRUE(stopReturned);
  EXPECT_EQ(stopper->closes, 1);
  EXPECT_EQ(other->closes, 1);
  app.reset();
  EXPECT_EQ(stopper->closes, 1);
}

TEST(Application, StopBeforeInitialiseLeavesNothingToStart) {
  RecordingApplication app;
  app.stop(false);
  int err = 0;
  EXPECT_FALSE(app.initialise(err));
  EXPECT_EQ(err, 2000024);
  EXPECT_TRUE(app.steps.empty());
  EXPECT_FALSE(app.getAutomataList());
  app.waitUntilStopped();
}

}  // namespace
}  // namespace test
}  // namespace trelk

#include "util/topic/trelk_topic_service.h"

#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/thread_registry.h"

namespace trelk {
namespace {

using test::Gate;
using test::waitUntil;

// Records what it receives; optionally throws, or waits for a gate first.
class Recorder : public ITrelkTopicListener {
 public:
  enum Mode { RECORD, THROW_STD, THROW_OTHER };
  explicit Recorder(Mode mode = RECORD, Gate* gate = nullptr) : mode_(mode), gate_(gate) {}

  void receiveNotification(const std::string& topic, const std::string& message) override {
    if (gate_) gate_->wait();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(topic + ":" + message);
    }
    if (mode_ == THROW_STD) throw std::runtime_error("listener broke");
    if (mode_ == THROW_OTHER) throw 42;
  }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  size_t count() { return got().size(); }

 private:
  Mode mode_;
  Gate* gate_;
  std::mutex mutex_;
  std::vector<std::string> got_;
};

class TopicLog {
 public:
  TopicLog() { Log::enableString("browser.trace", __FILE__, __LINE__); }
  test::CaptureLog* operator->() { return &*cap_; }

 private:
  test::ScopedCaptureLog cap_;
};

TEST(TopicService, DeliversInOrderOfPublicationWithoutWaiting) {
  TrelkTopicService service;
  Gate gate;
  auto listener = boost::make_shared<Recorder>(Recorder::RECORD, &gate);
  service.subscribe("t", listener);
  for (int i = 0; i < 20; ++i) service.notify("t", std::to_string(i));
  // Still held at the first notification: notify did not wait for delivery.
  EXPECT_EQ(listener->count(), 0u);
  gate.open();
  ASSERT_TRUE(waitUntil([&] { return listener->count() == 20; }));
  std::vector<std::string> got = listener->got();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "t:" + std::to_string(i));
}

TEST(TopicService, DuplicateSubscriptionsCountOnce) {
  TopicLog cap;
  TrelkTopicService service;
  auto listener = boost::make_shared<Recorder>();
  // Another pointer sharing ownership of the same listener is the same subscription.
  boost::shared_ptr<ITrelkTopicListener> alias(listener, listener.get());
  EXPECT_TRUE(service.subscribe("t", listener));
  EXPECT_TRUE(service.subscribe("t", listener));
  EXPECT_TRUE(service.subscribe("t", alias));
  service.notify("t", "once");
  ASSERT_TRUE(cap->waitFor("Issued 1 notification(s) on topic [t] with data [once]"));
  EXPECT_EQ(listener->got(), std::vector<std::string>{"t:once"});

  EXPECT_TRUE(service.unsubscribe("t", listener));  // one unsubscribe removes it
  service.notify("t", "after");
  EXPECT_TRUE(cap->waitFor("Issued 0 notification(s) on topic [t] with data [after]"));
  EXPECT_EQ(listener->count(), 1u);
}

TEST(TopicService, UnsubscribeOfUnknownTopicsAndListeners) {
  TopicLog cap;
  TrelkTopicService service;
  auto a = boost::make_shared<Recorder>();
  auto b = boost::make_shared<Recorder>();
  EXPECT_TRUE(service.unsubscribe("unknown", a));
  service.subscribe("t", a);
  EXPECT_TRUE(service.unsubscribe("t", b));  // not subscribed: a stays
  EXPECT_TRUE(service.subscribe("t", nullptr));
  service.notify("t", "m");
  EXPECT_TRUE(cap->waitFor("Issued 1 notification(s) on topic [t] with data [m]"));
  EXPECT_TRUE(cap->waitFor("Issuing notification on topic [t]: [m]"));
  service.notify("nobody", "x");
  EXPECT_TRUE(cap->waitFor("Issued 0 notification(s) on topic [nobody] with data [x]"));
  EXPECT_EQ(a->count(), 1u);
  EXPECT_EQ(b->count(), 0u);
}

TEST(TopicService, ThrowingListenerDoesNotEndDelivery) {
  TopicLog cap;
  TrelkTopicService service;
  auto breaksStd = boost::make_shared<Recorder>(Recorder::THROW_STD);
  auto breaksOther = boost::make_shared<Recorder>(Recorder::THROW_OTHER);
  auto healthy = boost::make_shared<Recorder>();
  for (auto l : {boost::static_pointer_cast<ITrelkTopicListener>(breaksStd),
                 boost::static_pointer_cast<ITrelkTopicListener>(breaksOther),
                 boost::static_pointer_cast<ITrelkTopicListener>(healthy)}) {
    service.subscribe("t", l);
  }
  service.notify("t", "1");
  service.notify("t", "2");
  // Every listener gets both, whatever the set's order puts before the healthy one.
  ASSERT_TRUE(waitUntil([&] { return healthy->count() == 2; }));
  EXPECT_EQ(breaksStd->count(), 2u);
  EXPECT_EQ(breaksOther->count(), 2u);
  EXPECT_TRUE(cap->waitFor("Issued 3 notification(s) on topic [t] with data [2]"));
  EXPECT_TRUE(cap->waitFor("Listener on topic [t] failed: listener broke"));
  EXPECT_TRUE(cap->waitFor("Listener on topic [t] failed with an unknown exception"));
  EXPECT_TRUE(cap->absent("Run-away exception in notifier thread"));
}

TEST(TopicService, StopEndsTheLoopAfterTheNextNotification) {
  TopicLog cap;
  TrelkTopicServiceImpl impl;
  auto listener = boost::make_shared<Recorder>();
  impl.subscribe("t", listener);
  EXPECT_FALSE(impl.stopRequested());
  impl.stop();
  EXPECT_TRUE(impl.stopRequested());
  // A notifier already waiting still delivers this one; one that had not yet looked at the flag
  // ends without it. Either way the loop ends.
  impl.notify("t", "last");
  ASSERT_TRUE(cap->waitFor("Notifier thread stops"));
  EXPECT_TRUE(cap->absent("Notifier thread was interrupted"))
      << "the wait for work is no interruption point";
  const size_t delivered = listener->count();
  EXPECT_LE(delivered, 1u);
  impl.notify("t", "never");
  EXPECT_TRUE(impl.subscribe("t", boost::make_shared<Recorder>()));  // subscriptions still work
  ASSERT_TRUE(cap->flush());
  EXPECT_EQ(cap->count("Issuing notification on topic [t]: [never]"), 0u);
  EXPECT_EQ(listener->count(), delivered);
}

TEST(TopicService, NotifierThreadIsNamedAndLeavesOnDestruction) {
  test::ScopedThreadRegistry registry;
  {
    TrelkTopicService service;
    EXPECT_TRUE(waitUntil([] { return test::registryState("TopicNotifier") == "RUNNING"; }));
  }
  EXPECT_EQ(test::registryState("TopicNotifier"), "");
}

TEST(TopicService, SingletonIsMadeOnFirstUse) {
  TrelkTopicService* first = Singleton<TrelkTopicService>::accessInstance(false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Singleton<TrelkTopicService>::accessInstance(false), first);
  auto listener = boost::make_shared<Recorder>();
  first->subscribe("topicConnectedToRemote", listener);
  first->notify("topicConnectedToRemote", "host.example");
  EXPECT_TRUE(waitUntil([&] { return listener->count() == 1; }));
  first->unsubscribe("topicConnectedToRemote", listener);
  EXPECT_EQ(Singleton<TrelkTopicService>::accessInstance(true), nullptr);
  TrelkTopicService* second = Singleton<TrelkTopicService>::accessInstance(false);
  ASSERT_NE(second, nullptr);
  Singleton<TrelkTopicService>::accessInstance(true);
}

}  // namespace
}  // namespace trelk

/*
 * Checks the periodic clean-up of idle actors that the root actor drives inside a running
 * application. The configuration is shortened first, then the application registers its root and
 * starts collection while it initialises, and the test adds one ordinary and one persistent actor
 * before running it. The test then watches close counts and list lookups while collections go by.
 */
#include "framework/root_automata.h"

#include <gtest/gtest.h>

#include "framework/application.h"
#include "framework/automata_list.h"
#include "support/configuration_access.h"
#include "support/test_actors.h"

namespace trelk {
namespace test {
namespace {

// Collection every 10 ms of actors idle for 40 ms, for the length of a test.
class ShortCollection {
 public:
  // The located_ member is built before this body and destroyed after the destructor's, so the
  // configuration is in place for both the settings and their reset.
  ShortCollection() {
    set(configkey::automataCleanUpInterval, "10");
    set(configkey::maxAutomataIdleTime, "40");
  }
  ~ShortCollection() { ConfigurationAccess::resetToDefaults(); }

 private:
  static void set(int key, const char* value) { ASSERT_TRUE(ConfigurationAccess::impl().item(key).setFromString(value)); }
  ScopedConfigurationLocated located_;
};

class CollectingApplication : public Application {
 public:
  CollectingApplication() : Application("collecting", 2, nullptr) {}
  // Stops here, while the root member and this class's overrides still exist.
  ~CollectingApplication() override { stop(true); }
  boost::shared_ptr<TestRoot> root;

 protected:
  bool initRootAutomata(int&) override {
    root = boost::make_shared<TestRoot>(this, AutomataId('C', 0, 0));
    return addAutomata(root);
  }
  // Uses root, so initRootAutomata must have run before.
  bool initPost(int&) override { return root->initGarbageCollection(); }
};

TEST(RootAutomata, PeriodicCollectionClosesIdleActorsOnceAndKeepsRootAndPersistent) {
  ShortCollection shortCollection;
  CollectingApplication app;
  int err = 0;
  ASSERT_TRUE(app.initialise(err));
  auto idle = probe(AutomataId('i', 1, 0), &app);
  auto persistent = probe(AutomataId('p', 1, 0), &app);
  persistent->setPersistent(true);
  ASSERT_TRUE(app.addAutomata(idle));
  ASSERT_TRUE(app.addAutomata(persistent));
  ASSERT_TRUE(app.run());

  // The test's own pointer keeps the actor readable after the list has let go of it.
  ASSERT_TRUE(waitUntil([&] { return idle->closes.load() == 1; }));
  EXPECT_FALSE(app.getAutomataList()->findAutomata(idle->getAutomataId()));
  // A few more collections go by; the root counts each tick it handles.
  const uint64_t ticks = app.root->handledMessages();
  // At 10 ms a tick, three more take about 30 ms; a repeated close of the idle actor would show up
  // in its count.
  ASSERT_TRUE(waitUntil([&] { return app.root->handledMessages() >= ticks + 3; }));
  EXPECT_EQ(idle->closes, 1);
  EXPECT_EQ(persistent->closes, 0);
  EXPECT_TRUE(app.getAutomataList()->findAutomata(persistent->getAutomataId()));
  EXPECT_TRUE(app.getAutomataList()->findAutomata(app.root->getAutomataId()));
  EXPECT_EQ(app.root->events, 0);  // ticks go to eventGarbageCollect only
}

TEST(RootAutomata, CollectionNeedsAnInitialisedApplication) {
  // Without an application collection can't start, yet the root is persistent from construction.
  TestRoot detached(nullptr, AutomataId('C', 0, 0));
  EXPECT_FALSE(detached.initGarbageCollection());
  EXPECT_TRUE(detached.isPersistent());
}

}  // namespace
}  // namespace test
}  // namespace trelk

#include "util/object_tracker.h"

#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace {

struct RecordingHandler : ObjectTrackerHandler {
  std::vector<std::string> events;
  void objectCreated(ObjectTracker* t) override { events.push_back("+" + t->name()); }
  void objectDestroyed(ObjectTracker* t) override { events.push_back("-" + t->name()); }
};

// Leaves the process-wide hook empty again, whatever the test did.
struct ObjectTrackerTest : ::testing::Test {
  void TearDown() override { ObjectTrackerSingleton::setHandler(nullptr); }
};

TEST_F(ObjectTrackerTest, NoHandlerByDefault) {
  EXPECT_EQ(nullptr, ObjectTrackerSingleton::handler());
  ObjectTracker t("trelk::Packet");
  EXPECT_EQ("trelk::Packet", t.name());
}

TEST_F(ObjectTrackerTest, HandlerHearsOfCreationAndDestruction) {
  auto handler = std::make_shared<RecordingHandler>();
  ObjectTrackerSingleton::setHandler(handler);
  {
    ObjectTracker a("Automata");
    ObjectTracker b(a);
    b = ObjectTracker("Message");
    EXPECT_EQ("Automata", b.name());
  }
  const std::vector<std::string> expected = {"+Automata", "+Automata", "+Message", "-Message",
                                             "-Automata", "-Automata"};
  EXPECT_EQ(expected, handler->events);
}

TEST_F(ObjectTrackerTest, ObjectMadeWithoutHandlerIsNeverReported) {
  auto handler = std::make_shared<RecordingHandler>();
  {
    ObjectTracker early("Message");
    ObjectTrackerSingleton::setHandler(handler);
  }
  EXPECT_TRUE(handler->events.empty());
}

TEST_F(ObjectTrackerTest, HandlerGoneBeforeTheObject) {
  auto handler = std::make_shared<RecordingHandler>();
  ObjectTrackerSingleton::setHandler(handler);
  std::weak_ptr<RecordingHandler> watch = handler;
  {
    ObjectTracker t("trelk::StreamC");
    ObjectTrackerSingleton::setHandler(nullptr);
    EXPECT_EQ(1u, handler->events.size());
    handler.reset();
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace trelk

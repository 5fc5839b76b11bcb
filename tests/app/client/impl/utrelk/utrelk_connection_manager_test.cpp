// Covers app/client/impl/utrelk/utrelk_connection_manager.cpp: store, replace, lookup, remove
// with its close, clear without one.
#include "app/client/impl/utrelk/utrelk_connection_manager.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "scripted_framing.h"
#include "support/capture_log.h"

namespace trelk::test {
namespace {

class UTrelkConnectionManagerTest : public ::testing::Test {
 protected:
  UTrelkConnectionManagerTest() { Log::enableString("default.trace", __FILE__, __LINE__); }
  ScopedCaptureLog log;
  UTrelkConnectionManager cache;
};

TEST_F(UTrelkConnectionManagerTest, SecondAddReplacesWithoutClosing) {
  ScriptedDevice first;
  ScriptedDevice second;
  EXPECT_EQ(nullptr, cache.getConnection("dev1"));
  EXPECT_TRUE(log->waitFor("No cached micro connection to dev1"));
  cache.addConnection("dev1", first.connection);
  cache.addConnection("dev1", second.connection);
  EXPECT_TRUE(log->waitForCount("Added micro connection to dev1 to cache", 2));
  EXPECT_EQ(second.connection, cache.getConnection("dev1"));
  EXPECT_TRUE(log->waitFor("Re-using cached micro connection to dev1"));
  EXPECT_TRUE(first.connection->isOpen());
}

TEST_F(UTrelkConnectionManagerTest, RemoveClosesAnOpenConnection) {
  ScriptedDevice device;
  cache.addConnection("dev1", device.connection);
  cache.removeConnection("dev1");
  EXPECT_FALSE(device.framing->isOpen());
  EXPECT_EQ(nullptr, cache.getConnection("dev1"));
  EXPECT_TRUE(log->waitFor("Closing micro connection to dev1"));
  EXPECT_TRUE(log->waitFor("Removing micro connection to dev1 from cache"));
}

TEST_F(UTrelkConnectionManagerTest, RemoveOfAClosedOrUnknownHostOnlyLogs) {
  ScriptedDevice device;
  device.connection->close();
  cache.addConnection("dev1", device.connection);
  cache.removeConnection("dev1");
  cache.removeConnection("nobody");
  EXPECT_TRUE(log->waitFor("Removing micro connection to nobody from cache"));
  ASSERT_TRUE(log->flush());
  EXPECT_EQ(0u, log->count("Closing micro connection"));
  EXPECT_EQ(nullptr, cache.getConnection("dev1"));
}

TEST_F(UTrelkConnectionManagerTest, ClearForgetsWithoutClosing) {
  ScriptedDevice a;
  ScriptedDevice b;
  cache.addConnection("a", a.connection);
  cache.addConnection("b", b.connection);
  cache.clear();
  EXPECT_EQ(nullptr, cache.getConnection("a"));
  EXPECT_EQ(nullptr, cache.getConnection("b"));
  EXPECT_TRUE(a.framing->isOpen());
  EXPECT_TRUE(b.framing->isOpen());
}

}  // namespace
}  // namespace trelk::test

/*
 * Checks that accessInstance(false) creates the shared environment on demand and keeps returning
 * it until accessInstance(true) drops it.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace trelk {
namespace {

TEST(EnvironmentTest, OneInstanceUntilReset) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.info", __FILE__, __LINE__);
  // Drops an instance that an earlier test in this process may have left, so that the next call
  // really creates one and logs its message.
  Environment::accessInstance(true);
  CommonEnvironment* first = Environment::accessInstance(false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Environment::accessInstance(false), first);
  EXPECT_EQ(first->getPlatformString(), "Linux");
  EXPECT_TRUE(cap->waitFor("Environment initialized: Linux "));

  first->setUserAgent("agent/1");
  EXPECT_EQ(Environment::accessInstance(true), nullptr);
  CommonEnvironment* second = Environment::accessInstance(false);
  ASSERT_NE(second, nullptr);
  // A fresh instance: nothing of the old one's settings survives.
  EXPECT_EQ(second->getUserAgent(), "");
}

}  // namespace
}  // namespace trelk

// Covers app/client/impl/guirep/bundle_install_history.cpp.
#include "app/client/impl/guirep/bundle_install_history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "base/configuration.h"
#include "support/configuration_access.h"

namespace trelk {
namespace {

class BundleInstallHistoryTest : public ::testing::Test {
 protected:
  BundleInstallHistoryTest() : history([this] { return now.load(); }) {
    test::ConfigurationAccess::resetToDefaults();
  }
  ~BundleInstallHistoryTest() override { test::ConfigurationAccess::resetToDefaults(); }

  void setTimeout(int seconds) {
    ASSERT_TRUE(Configuration::instance->updateItem(1, "htmlDeviceDriverCacheTimeout=" + std::to_string(seconds)));
  }

  test::ScopedConfigurationLocated located;
  std::atomic<int64_t> now{1700000000};
  BundleInstallHistory history;
  PluginSkinDescriptor blue{"blue", "https://skins.test/blue.zip"};
};

TEST_F(BundleInstallHistoryTest, ABundleIsDueOnlyMoreThanTheTimeoutAfterItsInstall) {
  setTimeout(2);
  EXPECT_TRUE(history.shouldInstall(blue));
  EXPECT_TRUE(history.updateTimeStamp(blue));
  const struct {
    int64_t after;
    bool due;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {100, true}};
  const int64_t installed = now;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    now = installed + c.after;
    EXPECT_EQ(history.shouldInstall(blue), c.due);
  }
  // A new install starts the wait again.
  EXPECT_TRUE(history.updateTimeStamp(blue));
  EXPECT_FALSE(history.shouldInstall(blue));
}

TEST_F(BundleInstallHistoryTest, TheDefaultTimeoutIsAMinuteAndEachBundleCountsApart) {
  EXPECT_TRUE(history.updateTimeStamp(blue));
  now += 30;
  EXPECT_FALSE(history.shouldInstall(blue));
  // The key is the bundle folder: a descriptor of the same skin with another URL is the same bundle.
  EXPECT_FALSE(history.shouldInstall(PluginSkinDescriptor("blue", "file:///other/skin.zip")));
  EXPECT_TRUE(history.shouldInstall(PluginSkinDescriptor("red", "https://skins.test/red.zip")));
  now += 31;
  EXPECT_TRUE(history.shouldInstall(blue));
}

TEST_F(BundleInstallHistoryTest, ADescriptorWithoutKeyIsNeverDue) {
  const PluginSkinDescriptor unnamed("..", "https://skins.test/skin.zip");
  EXPECT_FALSE(history.shouldInstall(unnamed));
  EXPECT_FALSE(history.updateTimeStamp(unnamed));
  EXPECT_EQ(history.bundleLock(unnamed), nullptr);
}

TEST_F(BundleInstallHistoryTest, OneLockPerBundleWhileItIsHeld) {
  const auto first = history.bundleLock(blue);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(history.bundleLock(PluginSkinDescriptor("blue", "file:///x")), first);
  EXPECT_NE(history.bundleLock(PluginSkinDescriptor("red", "file:///x")), first);
}

TEST(BundleInstallHistoryClockTest, TheProcessWideHistoryReadsTheSystemsUtcSeconds) {
  // Bounded by reads of the same clock: time() reads a coarse clock that may still show the
  // last second just after the precise one turned.
  const auto seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = seconds();
  const int64_t now = BundleInstallHistory::systemUtcSeconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, seconds());
  // UTC seconds, not another epoch or unit: within a minute of what the C library says.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 60.0);
}

}  // namespace
}  // namespace trelk

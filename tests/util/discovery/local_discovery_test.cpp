#include "util/discovery/local_discovery.h"

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "util/discovery/discovery_responder.h"
#include "util/discovery/discovery_test_support.h"
#include "util/stun/nat_test_support.h"

namespace trelk {
namespace {

using std::chrono::milliseconds;
using stun::test::NamedNamespace;
using test::DiscoveryResponder;
using test::DiscoveryScope;
using test::NetworkNamespaceOptions;
using test::runInNetworkNamespace;
using test::SteadyClock;

// This namespace: 198.18.0.2/24 on "dl0" and a responder for "near" on 127.0.0.1; the named
// namespace: 198.18.0.1/24 on "dl1" and a responder for "far". Both on the configured
// uDevicePort, with the default time limit.
TEST(LocalDiscovery, FindAllLastsTheTimeLimitAndFindsBothDevices) {
  runInNetworkNamespace(test::twoSidedOptions("dl0", "dl1"), [] {
    DiscoveryScope scope;
    NamedNamespace far("discall");
    ASSERT_TRUE(test::moveFarEnd(far, "dl1"));
    test::TempDir dir;
    DiscoveryResponder farResponder(dir, "far"), nearResponder(dir, "near");
    ASSERT_TRUE(farResponder.start({{"far"}}, 0, "0.0.0.0", &far));
    const uint16_t port = farResponder.port();
    ASSERT_TRUE(nearResponder.start({{"near"}}, port, "127.0.0.1"));
    DiscoveryScope::set(configkey::uDevicePort, std::to_string(port));

    std::set<std::string> ids = {"stale"};
    const auto start = SteadyClock::now();
    EXPECT_TRUE(LocalDiscovery::findAll(ids));
    const auto took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
    EXPECT_NEAR(static_cast<double>(took), 2000.0, 100.0);
    EXPECT_EQ(ids, (std::set<std::string>{"far", "near"}));
  });
}

TEST(LocalDiscovery, FindAllWithoutDevicesIsFalseAfterTheTimeLimit) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    DiscoveryScope::set(configkey::localDiscoveryTimeout, "600");
    std::set<std::string> ids = {"stale"};
    const auto start = SteadyClock::now();
    EXPECT_FALSE(LocalDiscovery::findAll(ids));
    const auto took = SteadyClock::now() - start;
    EXPECT_GE(took, milliseconds(600));
    EXPECT_LT(took, milliseconds(1500));
    EXPECT_TRUE(ids.empty());
  });
}

TEST(LocalDiscovery, FindAllReturnsAtOnceWhenSwitchedOffOrOnPortZero) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    DiscoveryScope scope;
    for (int key : {int(configkey::disableLocalDiscovery), int(configkey::uDevicePort)}) {
      SCOPED_TRACE(key);
      test::ConfigurationAccess::resetToDefaults();
      DiscoveryScope::set(key, key == configkey::uDevicePort ? "0" : "1");
      std::set<std::string> ids = {"stale"};
      const auto start = SteadyClock::now();
      EXPECT_FALSE(LocalDiscovery::findAll(ids));
      EXPECT_LT(SteadyClock::now() - start, milliseconds(300));
      EXPECT_TRUE(ids.empty());
    }
  });
}

}  // namespace
}  // namespace trelk

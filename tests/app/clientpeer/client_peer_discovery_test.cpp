// Covers app/clientpeer/client_peer_factory.cpp and the local attempt of
// client_peer_connect_base_automata.cpp with the engine's LAN discovery, in a namespace of the
// test's own (the search broadcasts on every interface).
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client_peer_rig.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "util/discovery/discovery_responder.h"
#include "util/stun/nat_test_support.h"

namespace trelk::test {
namespace {

class ClientPeerDiscoveryTest : public ClientPeerFixture {
 protected:
  ClientPeerDiscoveryTest() { factory->standardDiscovery = true; }
  ~ClientPeerDiscoveryTest() override {
    stopPeer();
    EXPECT_TRUE(stun::test::drainSharedIo());
    ConfigurationAccess::resetToDefaults();
  }
  static void set(int key, const std::string& value) {
    ASSERT_TRUE(ConfigurationAccess::impl().item(key).setFromString(value));
  }
};

TEST_F(ClientPeerDiscoveryTest, ADiscoveredDeviceIsConnectedWithItsKey) {
  runInNetworkNamespace(stun::test::isolatedOptions(), [this] {
    LanDevice lan;
    TempDir dir;
    DiscoveryResponder responder(dir, "devices");
    ResponderDevice device(DEVICE_NAME, "127.0.0.1", lan.device.endpoint().port());
    device.info = {{4, ""}, {6, ""}};
    ResponderDevice stranger("other@example.com", "127.0.0.1", 9);
    ASSERT_TRUE(responder.start({stranger, device}, 0, "127.0.0.1"));
    set(configkey::uDevicePort, std::to_string(responder.port()));

    startPeer();
    peer->setSharedKey(DEVICE_NAME, testPsk());
    AsyncConnect connect(peer, DEVICE_NAME);
    ASSERT_TRUE(connect.wait(5000));
    ASSERT_EQ(ConnectionData::UDP, connect.result());
    EXPECT_EQ(ClientPeerConnectData::U_DIRECT, connect.data.uState);
    EXPECT_EQ(0, connect.data.reason);
    EXPECT_FALSE(connect.data.hasNullCrypto());
    EXPECT_TRUE(responder.waitFor("answer"));
    EXPECT_TRUE(factory->records->waitForAbort(connect.connectId()));
    stopPeer();
  });
}

// The connect's own limit ends it before the search gives up.
TEST_F(ClientPeerDiscoveryTest, TheConnectLimitComesBeforeTheDiscoveryLimit) {
  runInNetworkNamespace(stun::test::isolatedOptions(), [this] {
    TempDir dir;
    DiscoveryResponder responder(dir, "devices");
    ASSERT_TRUE(responder.start({ResponderDevice("other@example.com", "127.0.0.1", 9)}, 0, "127.0.0.1"));
    set(configkey::uDevicePort, std::to_string(responder.port()));
    set(configkey::localDiscoveryTimeout, "5000");

    // The connect's limit runs on the peer's manual clock, the search's on real time.
    const auto clock = std::make_shared<ManualClock>();
    startPeer(testSettings(3000), clock);
    const auto limit = clock->now() + std::chrono::milliseconds(3000);
    AsyncConnect connect(peer, DEVICE_NAME);
    // The search is under way and the limit armed (the actor list's collection comes later).
    EXPECT_TRUE(responder.waitFor("request"));
    ASSERT_TRUE(waitUntil([&] { return clock->nextDeadline() == limit; }));
    clock->advance(2999);
    EXPECT_FALSE(connect.done());
    clock->advance(1);
    ASSERT_TRUE(connect.wait(10000));
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(1000026, connect.data.reason);
    stopPeer();
  });
}

}  // namespace
}  // namespace trelk::test

// Covers comm/framing/connection_settings.cpp and where the framing layer reads its settings.
#include "comm/framing/connection_settings.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "comm/framing/probe_peer.h"
#include "comm/framing/rendezvous.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/framing/transceiver_udp.h"
#include "support/configuration_access.h"
#include "support/fake_relay.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

// The configuration is shared by the whole process, so each test puts the defaults back for the
// next one.
class ConnectionSettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the test
  // itself goes on.
  static void setConfig(int key, const std::string& value) {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(key).setFromString(value));
  }
  test::ScopedConfigurationLocated located_;
};

// A source whose values the test changes between two uses.
struct ChangingSource {
  // Sources hold this pointer, not a copy of the settings, so a change made through it reaches
  // sources already handed out.
  std::shared_ptr<ConnectionSettings> now = std::make_shared<ConnectionSettings>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  // The pointers are copied into locals so that the lambda captures them and not this object,
  // which it may therefore outlive.
  ConnectionSettingsSource source() const {
    auto settings = now;
    auto count = reads;
    return [settings, count] {
      ++*count;
      return *settings;
    };
  }
};

// One source object is called before and after the change, so the new values can only come from
// reading the keys again. Each new value differs from its default, such as 700 against 5000, or
// the check would prove nothing.
TEST_F(ConnectionSettingsTest, TheConfigurationSourceReadsTheKeysAtEachUse) {
  const ConnectionSettingsSource source = configurationSettings();
  const ConnectionSettings defaults = source();
  EXPECT_EQ(5000, defaults.keepAliveIntervalMs);
  EXPECT_EQ(13000, defaults.keepAliveTimeOutMs);
  EXPECT_EQ(5000, defaults.rendezvousTimeoutMs);
  EXPECT_EQ(200, defaults.socketsForSymNatTraversal);
  EXPECT_TRUE(defaults.tcpNoDelay);
  EXPECT_TRUE(defaults.relayKeepAlive);

  setConfig(configkey::microKeepAliveInterval, "700");
  setConfig(configkey::microKeepAliveTimeOut, "2100");
  setConfig(configkey::rendezvousTimeout, "900");
  setConfig(configkey::socketsForSymNatTraversal, "7");
  setConfig(configkey::fallbackTcpNoDelay, "false");
  setConfig(configkey::enableTcpRelayKeepAlive, "false");
  const ConnectionSettings changed = source();
  EXPECT_EQ(700, changed.keepAliveIntervalMs);
  EXPECT_EQ(2100, changed.keepAliveTimeOutMs);
  EXPECT_EQ(900, changed.rendezvousTimeoutMs);
  EXPECT_EQ(7, changed.socketsForSymNatTraversal);
  EXPECT_FALSE(changed.tcpNoDelay);
  EXPECT_FALSE(changed.relayKeepAlive);
}

TEST_F(ConnectionSettingsTest, BothTransceiversAskTheirSourceForTheKeepAliveEachTime) {
  ChangingSource settings;
  settings.now->keepAliveIntervalMs = 111;
  settings.now->keepAliveTimeOutMs = 333;
  auto udp = TransceiverUDP::create("(udp)", true, test::loopback(9), settings.source());

  auto relay = boost::make_shared<test::FakeRelay>();
  relay->keepAlive = true;
  auto fb = TransceiverFB::create("(fb)", {relay}, true, settings.source());
  std::promise<boost::system::error_code> connected;
  // The connect has to be started first, so that the fake relay has one to complete.
  fb->asyncConnect([&](const boost::system::error_code& e) { connected.set_value(e); });
  ASSERT_TRUE(relay->completeConnect(test::FakeRelay::code(0)));
  auto f = connected.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  ASSERT_FALSE(f.get());

  for (Transceiver* t :
       {static_cast<Transceiver*>(udp.get()), static_cast<Transceiver*>(fb.get())}) {
    // The first pass leaves 222 and 666 behind, so the starting values are set again for the
    // second transceiver. Each then sees the change without being made anew.
    settings.now->keepAliveIntervalMs = 111;
    settings.now->keepAliveTimeOutMs = 333;
    EXPECT_EQ(111, t->keepAliveInterval());
    EXPECT_EQ(333, t->keepAliveTimeOut());
    settings.now->keepAliveIntervalMs = 222;
    settings.now->keepAliveTimeOutMs = 666;
    EXPECT_EQ(222, t->keepAliveInterval());
    EXPECT_EQ(666, t->keepAliveTimeOut());
  }
  udp->trClose();
  fb->trClose();
}

// The two time-outs are far apart on purpose: a rendezvous that took the configuration's 60000 ms
// would outlast the 5000 ms wait below, while the 150 ms of its own settings end well within it.
TEST_F(ConnectionSettingsTest, ARendezvousRunsForItsSettingsTimeOutNotTheConfigurations) {
  setConfig(configkey::rendezvousTimeout, "60000");
  // The settings are a snapshot of the configuration; changing the time-out here leaves the
  // configuration at 60000.
  ConnectionSettings s = ConnectionSettings::fromConfiguration();
  s.rendezvousTimeoutMs = 150;
  auto socket = test::boundSocket();
  auto r = std::make_shared<Rendezvous>("(r)", 0x01020304, fixedSettings(s));
  test::Outcomes o;
  r->asyncConnect(socket, IPXdata(), IPXdata(), o.handler());
  ASSERT_TRUE(o.waitFor(1, 5000));
  EXPECT_EQ(trelkError(TrelkErrc::kRendezvousFailed), o.result(0));
  // The lower bound shows that the rendezvous waited and did not fail at once. It lies 50 ms under
  // the time-out to leave room for inexact timing.
  EXPECT_GE(o.afterMs(0), 100);
}

}  // namespace
}  // namespace trelk

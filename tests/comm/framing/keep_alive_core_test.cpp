/*
 * Checks the heartbeat and inactivity arithmetic with times passed in by hand, so no timer or
 * thread runs. heartbeat() decides whether a counter must go out, heartbeatDone() sets the next
 * due time, and the register calls in between mark the traffic the next decision looks at.
 */
#include "comm/framing/keep_alive_core.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(KeepAliveCore, FirstHeartbeatFindsTrafficThenQuietIntervalsSendCounters) {
  KeepAliveCore k;
  ASSERT_TRUE(k.start(1000, 5000, 13000));
  EXPECT_EQ(k.heartbeatDue(), 1100u);
  EXPECT_EQ(k.inactivityDue(), 1000u + 13000u);
  EXPECT_FALSE(k.heartbeat());  // both flags start set
  k.heartbeatDone(1100, false);
  // The next heartbeat counts from the time handed to heartbeatDone(): 1100 + 5000 = 6100.
  EXPECT_EQ(k.heartbeatDue(), 6100u);
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    ASSERT_TRUE(k.heartbeat());
    EXPECT_EQ(k.counter(), expected);
    k.heartbeatDone(6100 + 5000 * expected, false);
  }
  // Traffic both ways since the last heartbeat: nothing to send.
  k.registerSending();
  k.registerReceiving(20000);
  EXPECT_FALSE(k.heartbeat());
  // Sending alone is not enough.
  k.registerSending();
  EXPECT_TRUE(k.heartbeat());
  EXPECT_EQ(k.counter(), 4u);
}

TEST(KeepAliveCore, OwnKeepAliveIsNoTraffic) {
  KeepAliveCore k;
  ASSERT_TRUE(k.start(0, 1000, 3000));
  EXPECT_FALSE(k.heartbeat());
  k.heartbeatDone(100, false);
  // One-way traffic: every heartbeat sends, though the last KEEP_ALIVE went out meanwhile.
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    k.registerReceiving(100 + 1000 * expected - 10);
    ASSERT_TRUE(k.heartbeat());
    EXPECT_EQ(k.counter(), expected);
    // heartbeatDone() has to clear this mark. If it survived, it would pair with the next round's
    // registerReceiving() and heartbeat() would wrongly see traffic both ways.
    k.registerSending();  // the KEEP_ALIVE just sent
    k.heartbeatDone(100 + 1000 * expected, false);
  }
}

TEST(KeepAliveCore, FirstInactivityDeadlineIsAtLeastTenSeconds) {
  KeepAliveCore k;
  ASSERT_TRUE(k.start(0, 1000, 3000));
  // The 3000 ms time-out is raised to 10000 only until something arrives; a packet at 500 then
  // gives 500 + 3000 = 3500.
  EXPECT_EQ(k.inactivityDue(), 10000u);
  k.registerReceiving(500);
  EXPECT_EQ(k.inactivityDue(), 3500u);
}

TEST(KeepAliveCore, FailedSendEndsHeartbeatBusyDoesNot) {
  KeepAliveCore k;
  ASSERT_TRUE(k.start(0, 1000, 3000));
  k.heartbeatDone(100, false);
  EXPECT_TRUE(k.heartbeatRunning());
  k.heartbeatDone(1100, true);
  EXPECT_FALSE(k.heartbeatRunning());
}

TEST(KeepAliveCore, ZeroDisablesAndValuesAreCheckedForSense) {
  KeepAliveCore k;
  EXPECT_FALSE(k.start(0, 0, 3000));
  EXPECT_FALSE(k.start(0, 1000, 0));
  EXPECT_FALSE(k.enabled());
  struct Case {
    uint32_t interval, timeOut;
    bool sensible;
  };
  // For 5000 ms, twice the interval is refused and 2.6 times accepted; ten times is accepted and
  // twelve times refused.
  for (const Case& c : {Case{5000, 13000, true}, Case{5000, 10000, false}, Case{5000, 50000, true},
                        Case{5000, 60000, false}, Case{1000, 3000, true}}) {
    EXPECT_EQ(KeepAliveCore::sensibleValues(c.interval, c.timeOut), c.sensible) << c.interval << "/" << c.timeOut;
  }
}

}  // namespace
}  // namespace trelk

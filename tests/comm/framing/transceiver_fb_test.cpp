/*
 * Exercises TransceiverFB over scripted FakeRelay objects, so a test decides when a connect or a
 * send finishes and with which code. Many tests start from a transceiver that the fixture has
 * already connected through its first relay, then send, fail or close and compare what the
 * transceiver reports with what the relay recorded. Effects that may arrive from another thread
 * are awaited with a five second limit instead of being checked at once. The last part covers
 * connecting after a close and the table of permitted state changes.
 */
#include "comm/framing/transceiver_fb.h"

#include <chrono>
#include <future>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "support/capture_log.h"
#include "support/data_packet.h"
#include "support/configuration_access.h"
#include "support/fake_relay.h"
#include "support/thread_registry.h"
#include "support/transition_table.h"

namespace trelk {
namespace {

using test::FakeRelay;

using test::dataPacket;

class TransceiverFbTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so located_ is still alive during the reset.
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }

  // Connects a transceiver over the given relays, the first of which wins.
  std::shared_ptr<TransceiverFB> connectedOver(std::vector<boost::shared_ptr<FakeRelay>> relays) {
    // The range constructor converts each FakeRelay pointer to the element type that Fallbacks
    // holds.
    TransceiverFB::Fallbacks set(relays.begin(), relays.end());
    auto t = TransceiverFB::create("(1.2.3)", set, true);
    // The callback shares ownership of the promise, so the promise lives as long as the callback
    // is kept.
    auto promise = std::make_shared<std::promise<boost::system::error_code>>();
    t->asyncConnect([promise](const boost::system::error_code& e) { promise->set_value(e); });
    // Only the first relay is completed, so the list must not be empty, and any others are still
    // connecting when it wins.
    EXPECT_TRUE(relays[0]->completeConnect(FakeRelay::code(0)));
    auto f = promise->get_future();
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(f.get());
    return t;
  }

  test::ScopedConfigurationLocated located_;
};

TEST_F(TransceiverFbTest, BeforeTheConnectSendsAreRefusedForNow) {
  auto relay = boost::make_shared<FakeRelay>();
  auto t = TransceiverFB::create("x", {relay}, false);
  EXPECT_EQ(FramingCodes::CONNECT_RELAY, t->connType());
  EXPECT_TRUE(t->isOpenConn());
  EXPECT_EQ(0, t->keepAliveInterval());
  // The send results used throughout are 0 for accepted, 1 for refused for now and 2 for closed.
  EXPECT_EQ(1, t->trSendPacket(dataPacket(1)));
  t->trClose();
  EXPECT_EQ(2, t->trSendPacket(dataPacket(1)));
  EXPECT_TRUE(t->isClosedConn());
}

TEST_F(TransceiverFbTest, FirstConnectWinsAndTheLateOneChangesNothing) {
  auto first = boost::make_shared<FakeRelay>();
  auto late = boost::make_shared<FakeRelay>();
  // Set on the winner alone, so the micro type expected below shows that connType follows the
  // relay that won.
  first->micro = true;
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
  auto t = connectedOver({first, late});
  EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, t->connType());
  EXPECT_EQ(TransceiverFB::CONNECTED, t->state());
  EXPECT_TRUE(test::waitUntil([&] { return late->stops() == 1; }, 5000));
  EXPECT_EQ(0, first->stops());
  // Its stop completed its connect late, as aborted.
  EXPECT_TRUE(log->waitFor("Fallback already assigned."));
  EXPECT_EQ(TransceiverFB::CONNECTED, t->state());
  EXPECT_EQ(FramingCodes::CONNECT_RELAY_MICRO_TCP, t->connType());
  EXPECT_EQ(5000, t->keepAliveInterval());
  EXPECT_EQ(13000, t->keepAliveTimeOut());
  // Changed after the connect, yet both values drop to 0, so they follow the relay's current
  // setting and are not fixed at connect time.
  first->keepAlive = false;
  EXPECT_EQ(0, t->keepAliveInterval());
  EXPECT_EQ(0, t->keepAliveTimeOut());
}

TEST_F(TransceiverFbTest, ElevenWaitingFillTheQueue) {
  auto relay = boost::make_shared<FakeRelay>();
  auto t = connectedOver({relay});
  ASSERT_EQ(0, t->trSendPacket(dataPacket(0)));  // in flight
  // Packet 0 is already with the relay, so these ten wait behind it and there is still room.
  // Packet 11 makes eleven waiting, which fills the queue, and packet 12 is refused.
  for (uint8_t i = 1; i <= 10; ++i) ASSERT_EQ(0, t->trSendPacket(dataPacket(i)));
  EXPECT_EQ(FramingCodes::SUCCESS, t->canSendPacket());
  EXPECT_EQ(0, t->trSendPacket(dataPacket(11)));  // the 11th waiting
  EXPECT_EQ(FramingCodes::SEND_BUSY, t->canSendPacket());
  EXPECT_EQ(1, t->trSendPacket(dataPacket(12)));
  EXPECT_EQ(1u, relay->outstandingSends());
  // Each completion starts the next write, in order.
  for (int i = 0; i < 12; ++i) {
    // The next write may start a little after the previous completion, so completing without this
    // wait could find nothing outstanding. The twelve rounds are the one packet in flight plus the
    // eleven waiting.
    ASSERT_TRUE(test::waitUntil([&] { return relay->outstandingSends() == 1; }, 5000)) << i;
    ASSERT_TRUE(relay->completeSend(FakeRelay::code(0)));
  }
  ASSERT_TRUE(test::waitUntil([&] { return relay->writes().size() == 12; }, 5000));
  const auto writes = relay->writes();
  // Matching byte i in write i proves first in, first out order, and that the refused packet 12
  // was never written.
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(i, writes[i][13]) << int(i);  // sequence low byte
}

TEST_F(TransceiverFbTest, AWriteRefusedAsBusyIsWrittenAgain) {
  auto relay = boost::make_shared<FakeRelay>();
  auto t = connectedOver({relay});
  ASSERT_EQ(0, t->trSendPacket(dataPacket(5)));
  // Code 6 is the busy result: the same bytes go out a second time and the packet is not dropped.
  // Code 7 in the next test ends the connection instead.
  ASSERT_TRUE(relay->completeSend(FakeRelay::code(6)));
  ASSERT_TRUE(test::waitUntil([&] { return relay->writes().size() == 2; }, 5000));
  EXPECT_EQ(relay->writes()[0], relay->writes()[1]);
}

TEST_F(TransceiverFbTest, AWriteErrorStopsTheRelayAndLaterSendsSeeItClosed) {
  auto relay = boost::make_shared<FakeRelay>();
  auto t = connectedOver({relay});
  ASSERT_EQ(0, t->trSendPacket(dataPacket(1)));
  ASSERT_EQ(0, t->trSendPacket(dataPacket(2)));
  ASSERT_TRUE(relay->completeSend(FakeRelay::code(7)));
  ASSERT_TRUE(test::waitUntil([&] { return relay->stops() == 1; }, 5000));
  EXPECT_EQ(2, t->trSendPacket(dataPacket(3)));
  // Packet 2 was accepted and waiting when the write of packet 1 failed, and it never reaches the
  // relay.
  EXPECT_EQ(1u, relay->writes().size());
}

TEST_F(TransceiverFbTest, ClosedActiveRelayRefusesSends) {
  auto relay = boost::make_shared<FakeRelay>();
  auto t = connectedOver({relay});
  // Neither trClose nor a failed write happens here, so the refusal has to come from the relay's
  // own closed state.
  relay->setClosed();
  EXPECT_EQ(2, t->trSendPacket(dataPacket(1)));
}

TEST_F(TransceiverFbTest, CloseWhileConnectingReportsStoppedAndStopsEveryRelay) {
  auto a = boost::make_shared<FakeRelay>();
  auto b = boost::make_shared<FakeRelay>();
  auto t = TransceiverFB::create("x", {a, b}, true);
  auto promise = std::make_shared<std::promise<boost::system::error_code>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  t->asyncConnect([promise, calls](const boost::system::error_code& e) {
    // Setting a promise twice throws, so only the first call sets it, while the counter still
    // exposes a repeated callback.
    if (++*calls == 1) promise->set_value(e);
  });
  t->trClose();
  // Closing again must have no effect: each relay is still stopped once and the callback still
  // runs once.
  t->trClose();
  auto f = promise->get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  const boost::system::error_code e = f.get();
  EXPECT_EQ(2, e.value());
  // Error categories are compared by address, and the value 2 only has its meaning within this
  // category.
  EXPECT_EQ(&TrelkErrorCategoryContainer::category(), &e.category());
  EXPECT_EQ(1, a->stops());
  EXPECT_EQ(1, b->stops());
  // The aborted connects that the stops bring change nothing.
  EXPECT_FALSE(a->completeConnect(FakeRelay::code(0)));
  EXPECT_EQ(1, calls->load());
  EXPECT_EQ(TransceiverFB::CLOSED, t->state());
}

TEST_F(TransceiverFbTest, ReleasingTheLastOwnerClosesIt) {
  auto relay = boost::make_shared<FakeRelay>();
  {
    auto t = connectedOver({relay});
    EXPECT_EQ(0, relay->stops());
  }
  // Checked without waiting, so the stop must be done by the time the last shared pointer is
  // released.
  EXPECT_EQ(1, relay->stops());
}

}  // namespace
}  // namespace trelk

namespace trelk {
namespace {

TEST(TransceiverFbConnect, ConnectAfterCloseReportsStopped) {
  test::ScopedConfigurationLocated located;
  auto relay = boost::make_shared<test::FakeRelay>();
  auto t = TransceiverFB::create("x", {relay}, true);
  t->trClose();
  std::promise<boost::system::error_code> done;
  t->asyncConnect([&done](const boost::system::error_code& e) { done.set_value(e); });
  auto f = done.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(2, f.get().value());
  // The close came first, so the callback gets the stopped code without the relay being asked to
  // connect.
  EXPECT_FALSE(relay->connectStarted());
  EXPECT_EQ(TransceiverFB::CLOSED, t->state());
}

TEST(TransceiverFbStates, TransitionTable) {
  using T = TransceiverFB;
  // Each row is a starting state, its trigger and the resulting state. No row leaves CLOSED, and
  // MADE reaches CONNECTED only through CONNECTING.
  test::expectTransitionTable<int>(
      &T::transitionAllowed, {{T::MADE, "MADE"}, {T::CONNECTING, "CONNECTING"}, {T::CONNECTED, "CONNECTED"}, {T::CLOSED, "CLOSED"}},
      {{T::MADE, "asyncConnect", T::CONNECTING},
       {T::CONNECTING, "a relay connected", T::CONNECTED},
       {T::CONNECTING, "the last relay failed", T::CLOSED},
       {T::MADE, "trClose", T::CLOSED},
       {T::CONNECTING, "trClose", T::CLOSED},
       {T::CONNECTED, "trClose", T::CLOSED}});
}

}  // namespace
}  // namespace trelk

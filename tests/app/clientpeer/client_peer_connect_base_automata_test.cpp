// Covers app/clientpeer/client_peer_connect_base_automata.cpp and client_peer_root_automata.cpp.
#include "app/clientpeer/client_peer_connect_base_automata.h"

#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "client_peer_rig.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "util/trelk_error.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int64_t msSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration_cast<milliseconds>(end - start).count();
}

TEST(FindBestErrorReason, ScoresInListOrder) {
  struct Case {
    std::initializer_list<int> statuses;
    int best;
  };
  const Case cases[] = {
      {{}, 1},
      {{1}, 1},
      {{1000015, 1000009}, 1000015},
      {{1000020, 1000011}, 1000020},  // equal scores: the first
      {{1000011, 1000020}, 1000011},
      {{1000015, 1000023}, 1000015},  // 1000023 scores 0
      {{1000026, 1, 1}, 1000026},
      {{1000026, 1, 1000011}, 1000011},
      {{1000026, 1, 1000009}, 1000026},
      {{1000026, 1000034, 1000015}, 1000034},
      {{1000033, 1000021}, 1000033},
      {{0, 1000011}, 0},
      {{1000023, 1000018}, 1000023},  // both unknown: the first
      {{1000015, 1000004}, 1000004},  // a name without address beats a device the LAN lacks
      {{1000004, 1000011}, 1000011},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.best, ClientPeerConnectBaseAutomata::findBestErrorReason(c.statuses));
  }
}

TEST(LocalErrorStatus, MapsTheLocalAttemptsErrors) {
  const std::pair<TrelkErrc, int> table[] = {
      {TrelkErrc::kDeviceNotFound, 1000015},
      {TrelkErrc::kMaxRetransmissions, 1000026},
      {TrelkErrc::kMicroserverBusy, 1000021},
      {TrelkErrc::kAccessDenied, 1000011},
      {TrelkErrc::kEncryptionMismatch, 1000020},
      {TrelkErrc::kConnectionAborted, 1000033},
      {TrelkErrc::kBadKeyId, 1000029},
      {TrelkErrc::kBadKey, 1000034},
      {TrelkErrc::kClientCapabilitiesMissing, 1000030},
      {TrelkErrc::kDeviceCapabilitiesMissing, 1000031},
      {TrelkErrc::kPskNotSupported, 1000032},
  };
  for (const auto& row : table) {
    EXPECT_EQ(row.second, ClientPeerConnectBaseAutomata::localErrorStatus(trelkError(row.first))) << static_cast<int>(row.first);
  }
}

TEST(LocalErrorStatus, AnyOtherIsAConnectionErrorWithAnErrorLine) {
  ScopedCaptureLog log;
  EXPECT_EQ(1000009, ClientPeerConnectBaseAutomata::localErrorStatus(trelkError(TrelkErrc::kGspNotFound)));
  EXPECT_TRUE(log->waitFor("non handled error code " + trelkError(TrelkErrc::kGspNotFound).message() + " returning connection error"));
  // The same number in another category is no local error either.
  EXPECT_EQ(1000009, ClientPeerConnectBaseAutomata::localErrorStatus(
                         boost::system::error_code(16, boost::system::generic_category())));
}

class ConnectBaseTest : public ClientPeerFixture {};

TEST_F(ConnectBaseTest, BothFailedGiveTheBestReason) {
  struct Case {
    TrelkErrc localError;
    int remoteStatus;
    int reason;
  };
  const Case cases[] = {
      {TrelkErrc::kDeviceNotFound, 1000009, 1000015},
      {TrelkErrc::kEncryptionMismatch, 1000011, 1000020},  // a tie: the local code
      {TrelkErrc::kDeviceNotFound, 1000023, 1000015},
      {TrelkErrc::kGspNotFound, 1000009, 1000009},
  };
  startPeer();
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.localError));
    factory->script(RemoteScript{0, c.remoteStatus, nullptr});
    AsyncConnect connect(peer, DEVICE_NAME);
    const uint32_t id = idOf(index++);
    sendLocal(id, trelkError(c.localError));
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(c.reason, connect.data.reason);
    EXPECT_EQ(id, connect.connectId());
  }
}

// The actor's own limit runs on the peer's clock: the verdict comes at 3000 ms, not a moment
// before.
TEST_F(ConnectBaseTest, TimeLimitEndsPendingAttempts) {
  struct Case {
    std::optional<int> remoteStatus;  // none: pending
    int reason;
  };
  const Case cases[] = {{std::nullopt, 1000026}, {1000011, 1000011}, {1000009, 1000026}};
  auto clock = std::make_shared<ManualClock>();
  startPeer(testSettings(3000), clock);
  size_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    factory->script(c.remoteStatus ? RemoteScript{0, *c.remoteStatus, nullptr} : RemoteScript{});
    const auto limit = clock->now() + milliseconds(3000);
    AsyncConnect connect(peer, DEVICE_NAME);
    const uint32_t id = idOf(index++);
    // The limit is armed (the actor list's collection comes later), and the remote report is in.
    ASSERT_TRUE(waitUntil([&] { return clock->nextDeadline() == limit; }));
    if (c.remoteStatus) {
      ASSERT_TRUE(waitUntil([&] {
        const auto actor = boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(
            peer->getAutomataList()->findAutomata(
                AutomataId(clientpeer_actor::CONNECT_BASE, id, 0)));
        if (!actor) return false;
        boost::lock_guard<boost::recursive_mutex> lock(actor->mutex());
        return actor->remoteStatus() == *c.remoteStatus;
      }));
    }
    clock->advance(2999);
    EXPECT_FALSE(connect.done());
    clock->advance(1);
    ASSERT_TRUE(connect.wait(10000));
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(c.reason, connect.data.reason);
  }
}

TEST_F(ConnectBaseTest, AbortEndsARunningConnectOnly) {
  startPeer();
  AsyncConnect connect(peer, DEVICE_NAME);
  const uint32_t id = idOf(0);
  const auto abortAt = Clock::now();
  peer->abortConnection(id);
  ASSERT_TRUE(connect.wait());
  EXPECT_LE(msSince(abortAt, connect.at()), 100);
  EXPECT_EQ(ConnectionData::FAILURE, connect.result());
  EXPECT_EQ(7003, connect.data.reason);
  // The pending remote attempt is told to stop.
  EXPECT_TRUE(factory->records->waitForAbort(id));

  // After a verdict an abort changes nothing.
  factory->script(RemoteScript{0, 1000011, nullptr});
  AsyncConnect second(peer, DEVICE_NAME);
  const uint32_t id2 = idOf(1);
  sendLocal(id2, trelkError(TrelkErrc::kDeviceNotFound));
  ASSERT_TRUE(second.wait());
  peer->abortConnection(id2);
  peer->abortConnection(12345);  // an id that nobody uses
  EXPECT_EQ(1000011, second.data.reason);
}

// An abort that came before the connect id (the connection factory claimed the holder) ends the
// connect as it begins: nothing is started, the caller returns at once.
TEST_F(ConnectBaseTest, AnAbortBeforeTheConnectIdEndsTheConnectAsItBegins) {
  startPeer();
  ClientPeerConnectData data(
      std::make_shared<uint32_t>(ClientPeerConnectData::kAbortedBeforeStart));
  auto connect =
      std::async(std::launch::async, [&] { return data.connectTo(peer, DEVICE_NAME, 0); });
  ASSERT_EQ(std::future_status::ready, connect.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(ConnectionData::FAILURE, connect.get());
  EXPECT_EQ(7003, data.reason);
  EXPECT_EQ(ClientPeerConnectData::kAbortedBeforeStart, *data.tsiHolder);
  std::lock_guard<std::mutex> lock(factory->records->mutex);
  EXPECT_TRUE(factory->records->starts.empty()) << "a remote attempt was started";
}

// An abort as soon as the connect id is out, before or after the connect-base actor is in the
// list or has started: every one ends its connect with USER_ABORT, none waits for the time limit.
TEST_F(ConnectBaseTest, AnAbortAtAnyMomentEndsTheConnect) {
  startPeer();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    AsyncConnect connect(peer, DEVICE_NAME);
    ASSERT_TRUE(waitUntil(
        [&] { return __atomic_load_n(connect.data.tsiHolder.get(), __ATOMIC_ACQUIRE) != 0; },
        5000));
    peer->abortConnection(__atomic_load_n(connect.data.tsiHolder.get(), __ATOMIC_ACQUIRE));
    ASSERT_TRUE(connect.wait(5000));
    EXPECT_EQ(ConnectionData::FAILURE, connect.result());
    EXPECT_EQ(7003, connect.data.reason);
  }
}

TEST_F(ConnectBaseTest, LateResultsChangeNothing) {
  startPeer();
  AsyncConnect connect(peer, DEVICE_NAME);
  const uint32_t id = idOf(0);
  sendLocal(id, trelkError(TrelkErrc::kAccessDenied));
  auto ended = CpRemoteConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, id, 0));
  ended->status = 1000009;
  peer->getAutomataList()->sendMessage(ended);
  ASSERT_TRUE(connect.wait());
  EXPECT_EQ(1000011, connect.data.reason);
  // A second report of each side, after the verdict: the actor is final.
  sendLocal(id, trelkError(TrelkErrc::kDeviceNotFound));
  auto again = CpRemoteConnectEnded::create(AutomataId(clientpeer_actor::CONNECT_BASE, id, 0));
  peer->getAutomataList()->sendMessage(again);
  const auto actor = boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(
      peer->getAutomataList()->findAutomata(AutomataId(clientpeer_actor::CONNECT_BASE, id, 0)));
  ASSERT_TRUE(actor);
  ASSERT_TRUE(waitUntil([&] { return actor->handledMessages() >= 5; }));
  boost::lock_guard<boost::recursive_mutex> lock(actor->mutex());
  EXPECT_EQ(ClientPeerConnectBaseAutomata::BASE_FAILED, actor->state());
  EXPECT_EQ(1000011, actor->localStatus());
  EXPECT_EQ(1000009, actor->remoteStatus());
}

TEST_F(ConnectBaseTest, StopWakesAWaitingCaller) {
  startPeer();
  AsyncConnect connect(peer, DEVICE_NAME);
  (void)idOf(0);
  const auto stopAt = Clock::now();
  peer->stop(false);
  ASSERT_TRUE(connect.wait(1000));
  EXPECT_LE(msSince(stopAt, connect.at()), 1000);
  EXPECT_EQ(ConnectionData::FAILURE, connect.result());
  // A connect after the stop fails at once.
  AsyncConnect late(peer, DEVICE_NAME);
  ASSERT_TRUE(late.wait(1000));
  EXPECT_EQ(ConnectionData::FAILURE, late.result());
}

TEST_F(ConnectBaseTest, SimultaneousConnectsAreIndependent) {
  startPeer();
  factory->script(RemoteScript{0, 1000011, nullptr});
  AsyncConnect first(peer, DEVICE_NAME);
  AsyncConnect second(peer, DEVICE_NAME);
  ASSERT_TRUE(factory->records->waitForStarts(2));
  const uint32_t a = factory->records->start(0).connectId;
  const uint32_t b = factory->records->start(1).connectId;
  EXPECT_NE(a, b);
  sendLocal(a, trelkError(TrelkErrc::kDeviceNotFound));
  sendLocal(b, trelkError(TrelkErrc::kEncryptionMismatch));
  ASSERT_TRUE(first.wait());
  ASSERT_TRUE(second.wait());
  const int reasonOfA = first.connectId() == a ? first.data.reason : second.data.reason;
  const int reasonOfB = first.connectId() == b ? first.data.reason : second.data.reason;
  EXPECT_EQ(1000011, reasonOfA);
  EXPECT_EQ(1000020, reasonOfB);
}

TEST_F(ConnectBaseTest, RemoteHalfIsStartedWithTheSettings) {
  ClientPeerSettings settings = testSettings();
  settings.maxRetransSP = 4;
  settings.timeoutCP = 250;
  startPeer(settings);
  factory->refuseRemote = true;
  AsyncConnect connect(peer, DEVICE_NAME, 1);
  const uint32_t id = idOf(0);
  const RemoteConnectStart start = factory->records->start(0);
  EXPECT_EQ(DEVICE_NAME, start.deviceName);
  EXPECT_EQ(2, start.protocolVersion);  // 0 configured proposes 2
  EXPECT_EQ(4u, start.maxRetransmissions);
  EXPECT_EQ(250u, start.intervalMs);
  EXPECT_EQ(1u, start.p2pEncryption);
  EXPECT_TRUE(waitUntil([&] { return factory->discovery.id() == DEVICE_NAME; }));
  // A remote half that could not start counts as failed: the local failure decides.
  sendLocal(id, trelkError(TrelkErrc::kDeviceNotFound));
  ASSERT_TRUE(connect.wait());
  EXPECT_EQ(1000015, connect.data.reason);
}

// The caller limit runs on the clock handed in. With the actor's own limit beyond it, the caller
// leaves at 30 s and the actor then ends with an abort, whose reason lands in the actor's own
// result, never in the caller's object.
TEST_F(ConnectBaseTest, CallerLeavesAtItsLimitAndLateWritesStayWithTheActor) {
  auto clock = std::make_shared<ManualClock>();
  startPeer(testSettings(40000), clock);
  auto connect = std::make_unique<AsyncConnect>(peer, DEVICE_NAME);
  const uint32_t id = idOf(0);
  // Armed on the clock: the actor list's collection, the actor's limit and the caller's wait.
  ASSERT_TRUE(waitUntil([&] { return clock->waiting() == 3; }));
  clock->advance(29999);
  EXPECT_FALSE(connect->wait(50));
  clock->advance(1);
  ASSERT_TRUE(connect->wait(1000));
  EXPECT_EQ(ConnectionData::FAILURE, connect->result());
  EXPECT_EQ(-1, connect->data.reason);  // no verdict in time
  // The caller's object is gone before the actor has handled the abort.
  connect.reset();
  EXPECT_TRUE(factory->records->waitForAbort(id));
  const auto actor = boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(
      peer->getAutomataList()->findAutomata(AutomataId(clientpeer_actor::CONNECT_BASE, id, 0)));
  ASSERT_TRUE(actor);
  boost::lock_guard<boost::recursive_mutex> lock(actor->mutex());
  EXPECT_EQ(ClientPeerConnectBaseAutomata::BASE_FAILED, actor->state());
}

}  // namespace
}  // namespace trelk::test

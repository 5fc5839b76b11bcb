// Covers app/common/connection/pending_connection_request.cpp on the manual clock, with the test
// session recording the aborts it is asked for.
#include "app/common/connection/pending_connection_request.h"

#include "app/clientpeer/client_peer_connect_data.h"

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/test_session.h"

namespace trelk {
namespace test {
namespace {

class PendingConnectionRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::enableString("connection.trace", __FILE__, __LINE__);
    int event = 0;
    ASSERT_TRUE(session->login("user@example.test", "", event, false, nullptr, 0));
  }

  // abort() on a thread of its own; `step` runs after each wait of the request's has been armed,
  // before the clock moves past it.
  bool abortOnClock(PendingConnectionRequest& request,
                    const std::function<void(int)>& step = nullptr) {
    auto done = std::async(std::launch::async, [&] { return request.abort(); });
    for (int i = 0;
         i < 50 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
      if (!waitUntil(
              [&] {
                return clock->waiting() > 0 ||
                       done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
              },
              2000)) {
        break;
      }
      if (clock->waiting() == 0) break;
      if (step) step(i);
      clock->advance(PendingConnectionRequest::kHandleWaitStep);
    }
    EXPECT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
    return done.get();
  }

  ScopedCaptureLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<TestSession> session = std::make_shared<TestSession>();
};

TEST_F(PendingConnectionRequestTest, AnAssignedIdIsAbortedThroughTheSession) {
  PendingConnectionRequest request(session, clock);
  *request.getConnectionHandle() = 0x1234;
  EXPECT_TRUE(request.abort());
  EXPECT_EQ((std::vector<uint32_t>{0x1234}), session->abortedConnects());
  EXPECT_TRUE(request.isAbortRequested());
  EXPECT_FALSE(request.getConnectionHandle());  // released
  EXPECT_TRUE(log->waitFor("Connection aborted"));
}

TEST_F(PendingConnectionRequestTest, AnIdThatArrivesWithinTheWaitIsStillAborted) {
  PendingConnectionRequest request(session, clock);
  const std::shared_ptr<uint32_t> handle = request.getConnectionHandle();
  EXPECT_TRUE(abortOnClock(request, [&](int i) {
    if (i == 2) __atomic_store_n(handle.get(), 77u, __ATOMIC_RELEASE);
  }));
  EXPECT_EQ((std::vector<uint32_t>{77}), session->abortedConnects());
  // Log lines reach the capture on the log's own thread.
  EXPECT_TRUE(log->waitForCount("Abort was requested before connection handle was initialized", 3));
  EXPECT_EQ(3u, log->count("Abort was requested before connection handle was initialized"));
}

// The connect has not begun after the five waits: the holder is claimed, and the connect ends
// as it begins (client_peer_connect_base_automata_test.cpp).
TEST_F(PendingConnectionRequestTest, AnIdThatNeverArrivesClaimsTheHandleAfterFiveWaits) {
  PendingConnectionRequest request(session, clock);
  const std::shared_ptr<uint32_t> handle = request.getConnectionHandle();
  const auto started = clock->now();
  EXPECT_TRUE(abortOnClock(request));
  EXPECT_EQ(std::chrono::milliseconds(100), clock->now() - started);
  EXPECT_TRUE(session->abortedConnects().empty());  // id 0 would abort nothing
  EXPECT_EQ(ClientPeerConnectData::kAbortedBeforeStart,
            __atomic_load_n(handle.get(), __ATOMIC_ACQUIRE));
  EXPECT_FALSE(request.getConnectionHandle());  // released
  // The last line comes after the five waits' lines, on the log's own thread.
  EXPECT_TRUE(log->waitFor("Connection aborted before it started"));
  EXPECT_EQ(5u, log->count("Abort was requested before connection handle was initialized"));
  EXPECT_TRUE(log->absent("Could not abort"));
  EXPECT_TRUE(request.isAbortRequested());
}

TEST_F(PendingConnectionRequestTest, CompletedRequestsAndClosedSessions) {
  PendingConnectionRequest done(session, clock);
  *done.getConnectionHandle() = 5;
  done.complete();
  EXPECT_TRUE(done.isCompleted());
  EXPECT_FALSE(done.getConnectionHandle());
  EXPECT_TRUE(done.abort());
  EXPECT_FALSE(done.isAbortRequested());
  EXPECT_TRUE(log->waitFor("Abort requested on completed request"));

  PendingConnectionRequest orphan(nullptr, clock);
  EXPECT_FALSE(orphan.abort());
  EXPECT_TRUE(orphan.isAbortRequested());

  PendingConnectionRequest late(session, clock);
  *late.getConnectionHandle() = 9;
  ASSERT_TRUE(session->logout());
  EXPECT_FALSE(late.abort());
  EXPECT_TRUE(late.isAbortRequested());
  EXPECT_TRUE(log->waitFor("abort() invoked but no session was active"));
  EXPECT_TRUE(session->abortedConnects().empty());

  auto other = std::make_shared<TestSession>();
  int event = 0;
  ASSERT_TRUE(other->login("u", "", event, false, nullptr, 0));
  other->setAbortResult(false);
  PendingConnectionRequest moved(session, clock);
  moved.setSession(other);
  *moved.getConnectionHandle() = 3;
  EXPECT_FALSE(moved.abort());
  EXPECT_EQ((std::vector<uint32_t>{3}), other->abortedConnects());
  EXPECT_TRUE(log->waitFor("Did not abort connection"));
}

}  // namespace
}  // namespace test
}  // namespace trelk

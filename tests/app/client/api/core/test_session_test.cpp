// Covers app/client/api/core/session_interface.h through the shared test session double.
#include "support/test_session.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace test {
namespace {

TEST(TestSession, LoginsFollowTheirScriptAndLogoutsEndThem) {
  auto session = std::make_shared<TestSession>();
  session->scriptLogin(false, 1000100);
  std::shared_ptr<SessionInterface> api = session;

  int event = 0;
  EXPECT_FALSE(api->login("a@example.org", "pw", event, false, nullptr, 0));
  EXPECT_EQ(event, 1000100);
  EXPECT_FALSE(api->isLoggedIn());
  std::string email;
  api->getLastUsedEmail(email);
  EXPECT_EQ(email, "a@example.org");  // set when the login starts, failed or not

  event = 0;
  EXPECT_TRUE(api->login("b@example.org", "", event, true, nullptr, 18080));
  EXPECT_EQ(event, 0);  // written only on failure
  EXPECT_TRUE(api->isLoggedIn());
  EXPECT_TRUE(api->logout());
  EXPECT_FALSE(api->logout());
  EXPECT_FALSE(api->isLoggedIn());

  const std::vector<TestSession::Login> logins = session->logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].user, "b@example.org");
  EXPECT_TRUE(logins[1].force);
  EXPECT_EQ(logins[1].webPort, 18080);
  EXPECT_EQ(session->logouts(), 2);
}

TEST(TestSession, SessionKeyIsComparedExactly) {
  TestSession session;
  session.setSessionKey("0a1B2c");
  EXPECT_TRUE(session.checkSessionKey("0a1B2c"));
  EXPECT_FALSE(session.checkSessionKey("0A1B2C"));
  EXPECT_FALSE(session.checkSessionKey("0a1B2c "));
  EXPECT_FALSE(session.checkSessionKey(""));
}

TEST(TestSession, AbortsFromManyThreadsAreAllRecorded) {
  TestSession session;
  session.setAbortResult(false);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&session, t] {
      for (uint32_t i = 0; i < 100; ++i) {
        EXPECT_FALSE(session.abortPendingConnection(t * 1000 + i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(session.abortedConnects().size(), 400u);
  EXPECT_FALSE(session.getClientPeer());
  EXPECT_FALSE(session.htmlDDManager());
  EXPECT_FALSE(session.utrelkConnectionManager());
}

}  // namespace
}  // namespace test
}  // namespace trelk

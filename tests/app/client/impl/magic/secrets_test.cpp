// Covers the secret parameters in app/client/impl/magic/: kept out of web UI sessions and of log
// lines (magic_parameters.cpp, magic_context_impl.cpp, magic_document.cpp, magic_handler.cpp).
#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

TEST(SecretsTest, PasswordsAndSessionKeysReachNoLogLineAndNoLaterPage) {
  WebUiRig rig;
  ScopedCaptureLog log;
  Log::enableString("*.all", __FILE__, __LINE__);
  rig.session->setSessionKey("KEYOFTHESESSION");
  std::string sessionId;
  rig.add("/start", [&](MagicContext& ctx) {
    EXPECT_TRUE(ctx.startOrJoinSession());
    EXPECT_TRUE(ctx.getSessionId(sessionId));
    // A page that shows the session's key, as the driver installation page does.
    ctx.params().set("k", ctx.trelkSession()->getSessionKey(), false);
    ctx.renderPluginTemplate("secrets.tpt");
    return true;
  });
  rig.add("/next", [](MagicContext& ctx) {
    ctx.renderPluginTemplate("secrets.tpt");
    return true;
  });
  const auto first = rig.post("trelk://self/start?password=QUERYPASSWORD&session_key=QUERYKEY&email=a%40b",
                              "password=POSTEDPASSWORD&other=1", "application/x-www-form-urlencoded");
  // The page of the request itself shows what it was given.
  EXPECT_NE(first.body.find("pw=POSTEDPASSWORD sk=QUERYKEY k=KEYOFTHESESSION"), std::string::npos) << first.body;
  ASSERT_FALSE(sessionId.empty());
  const auto next = rig.request("trelk://self/next?_session_id=" + sessionId);
  EXPECT_NE(next.body.find("pw= sk= k=KEYOFTHESESSION"), std::string::npos) << next.body;
  const auto saved = MagicSessionStore::instance().getSessionData(sessionId);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->count("password"), 0u);
  EXPECT_EQ(saved->count("session_key"), 0u);
  EXPECT_EQ(saved->at("email"), "a@b");

  // Both documents went to the log, masked.
  EXPECT_TRUE(log->waitForCount("Rendered document (text/html):", 2));
  EXPECT_TRUE(log->waitFor("pw=**** sk=**** k=****"));
  EXPECT_TRUE(log->waitFor("Handling self request trelk://self/start?password=****&session_key=****&email=a%40b"));
  for (const char* secret : {"QUERYPASSWORD", "QUERYKEY", "POSTEDPASSWORD", "KEYOFTHESESSION"}) {
    EXPECT_TRUE(log->absent(secret)) << secret;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk

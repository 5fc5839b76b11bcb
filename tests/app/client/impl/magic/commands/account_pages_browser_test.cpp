// Covers the account pages of the default skin (resources/skins/trelk/templates: the login,
// profile and sign-up forms, signed_up.tpt, logout.tpt) in headless Chromium through the loopback
// front: markup in their values shows as text, and the login form posts its password.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/headless_browser.h"
#include "support/webui_front.h"
#include "support/webui_rig.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

namespace trelk {
namespace test {
namespace {

// Markup that runs script when a page lets it through as markup.
const std::string kPayload = "<img src=x onerror=document.title=4242>";

class AccountPagesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    rig.provideSkinBundle();
    auto made = rig.context("trelk://self/x");
    made->ctx->renderPluginTemplate("version.tpt");
    // A page of the test's: any template of the skin with the request's values.
    rig.add("/show", [](MagicContext& ctx) {
      ctx.renderPluginTemplate(ctx.params().get("tpt"));
      return true;
    });
    front = std::make_unique<WebUiFront>(
        rig.session, std::vector<std::string>{"/show", "/login/form", "/login/execute", "/install/form", "/invite/form",
                                              "/install/existing/form", "/install/signup"});
    ASSERT_TRUE(front->running());
  }
  std::string dom(const std::string& pathAndQuery) {
    std::string text;
    EXPECT_TRUE(browser ? browser->dumpDom(front->url(pathAndQuery), text)
                        : HeadlessBrowser::dumpDom(front->url(pathAndQuery), text))
        << pathAndQuery;
    return text;
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
  std::unique_ptr<WebUiFront> front;
  // Set by a case of several pages: one browser loads them all in turn.
  std::unique_ptr<HeadlessBrowser::Session> browser;
};

TEST_F(AccountPagesBrowserTest, MarkupInValuesShowsAsTextAndRunsNothing) {
  const std::string markup = HttpUtils::urlencode(kPayload);
  const std::string values = "email=" + markup + "&prev_url=" + markup + "&token=" + markup + "&url=" + markup;
  browser = std::make_unique<HeadlessBrowser::Session>();
  ASSERT_TRUE(browser->started());
  const std::vector<std::string> pages = {
      "/login/form?" + values,
      "/install/form?" + values,
      "/invite/form?" + values,
      "/install/existing/form?" + values,
      "/install/signup?" + values,
      "/show?tpt=signed_up.tpt&" + values,
      "/show?tpt=logout.tpt&login_url=" + markup + "&" + values,
      "/show?tpt=perform_create_profile.tpt&" + values,
  };
  for (const auto& page : pages) {
    const std::string text = dom(page);
    EXPECT_EQ(text.find("<title>4242</title>"), std::string::npos) << page;
    EXPECT_EQ(text.find("<img src=\"x\""), std::string::npos) << page << "\n" << text;
    EXPECT_NE(text.find("</html>"), std::string::npos) << page;
  }
  // The values a page shows are there, as text.
  EXPECT_NE(dom("/show?tpt=signed_up.tpt&" + values).find(htmlEscape(kPayload)), std::string::npos);
  EXPECT_NE(dom("/install/existing/form?" + values).find("value=\"" + htmlEscape(kPayload) + "\""),
            std::string::npos);
}

TEST_F(AccountPagesBrowserTest, TheLoginFormPostsAndGoesOnToThePageTheUserCameFrom) {
  rig.session->setSessionKey("BROWSERSESSIONKEY");
  // Hosted pages take the skin "http": the default skin's templates, the login page with a
  // script (which holds the password only in pieces) that fills the form and submits it as a user
  // would ('@' starts a template directive).
  copyTree(rig.data / "skins/trelk", rig.data / "skins/http");
  const std::string login = (rig.data / "skins/http/templates/prompt_login.tpt").string();
  writeFile(login, fileText(login) +
                       "<script>document.getElementById('email').value='u'+String.fromCharCode(64)+'x.y';"
                       "document.getElementById('password').value='Browser'+'Pw123';"
                       "document.getElementById('login').requestSubmit();</script>\n");
  ScopedCaptureLog log;
  Log::enableString("*.all", __FILE__, __LINE__);
  const std::string cameFrom = front->url("/show?tpt=signed_up.tpt&email=came%2Bfrom");
  std::string text;
  // Driven through the browser's DevTools pipe: a page a script navigated on from the posted
  // frame is one the virtual clock of --dump-dom may never end.
  ASSERT_TRUE(HeadlessBrowser::waitForDom(front->url("/login/form?url=" + HttpUtils::urlencode(cameFrom)),
                                          [](const std::string& dom) { return dom.find("came+from") != std::string::npos; },
                                          text, 60000))
      << text;
  EXPECT_EQ(text.find("BROWSERSESSIONKEY"), std::string::npos) << text;
  EXPECT_EQ(text.find("_session_id"), std::string::npos) << text;
  const auto logins = rig.session->logins();
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(logins.back().user, "u@x.y");
  ASSERT_TRUE(log->flush());
  // Posted: the action's URL carries no query.
  EXPECT_TRUE(log->waitFor("Handling hosted plugin request " + front->url("/login/execute")));
  EXPECT_TRUE(log->absent("/login/execute?"));
  EXPECT_TRUE(log->absent("BrowserPw123"));
}

}  // namespace
}  // namespace test
}  // namespace trelk

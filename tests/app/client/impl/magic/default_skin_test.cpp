// Covers the default skin (resources/skins/trelk/): its error and redirect pages, rendered and in
// headless Chromium through the loopback front.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/magic/magic_parameters.h"
#include "support/headless_browser.h"
#include "support/webui_front.h"
#include "support/webui_rig.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Markup that runs script when a page lets it through as markup.
const std::string kPayload = "<img src=x onerror=document.title=4242>";

// The rig starts with no skin, so a page rendered here has to come out of the bundle that SetUp
// provides.
class DefaultSkinTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.provideSkinBundle(); }

  // The redirect page for a target given as "_url" (redirect) or as "url" (the home page's).
  std::string redirectPage(const std::string& name, const std::string& target) {
    // A new context for each call, so parameters left by one target cannot reach the next page.
    auto made = rig.context("trelk://self/x");
    if (name == "_url") {
      // redirect() hands its target to the template as "_url". The other branch sets the parameter
      // itself and renders the same template, so both names end in the same page.
      made->ctx->redirect(target);
    } else {
      made->ctx->params().set(name, target, false);
      made->ctx->renderPluginTemplate("redirect.tpt");
    }
    EXPECT_EQ(made->mime(), "text/html");
    return made->body();
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(DefaultSkinTest, RedirectFollowsOnlyWebAddressesPathsAndTheEnginesScheme) {
  // The refused rows mark the edges of the rule: a script scheme in mixed case, a leading space
  // before a good address, a scheme that is not the engine's, and an empty target.
  const struct {
    std::string target;
    bool followed;
  } cases[] = {
      {"http://device.example/", true},
      {"https://portal.example.net/login?x=1&y=2", true},
      {"/discover", true},
      {"trelk://self/about", true},
      {"javascript:document.title=4242", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {" http://device.example/", false},
      {"other://self/about", false},
      {"", false},
  };
  for (const std::string name : {"_url", "url"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + c.target);
      const std::string page = redirectPage(name, c.target);
      // The expected markup holds the escaped target in all three places, so the & between x=1 and
      // y=2 of the portal address must not appear bare in the link, its text or the refresh tag.
      const std::string escaped = htmlEscape(c.target);
      if (c.followed) {
        EXPECT_NE(page.find("<a id=\"to\" href=\"" + escaped + "\">" + escaped + "</a>"), std::string::npos) << page;
        EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"0; url=" + escaped + "\">"), std::string::npos)
            << page;
      } else {
        EXPECT_NE(page.find("<p id=\"refused\">"), std::string::npos) << page;
        // These two checks search the whole page, so a refused page may hold no href at all, not
        // even for a stylesheet or a home link, and the word "refresh" may not occur in its text.
        EXPECT_EQ(page.find("href="), std::string::npos) << page;
        EXPECT_EQ(page.find("refresh"), std::string::npos) << page;
      }
    }
  }
  // "_url" (the redirect's) wins over "url".
  auto made = rig.context("trelk://self/x?url=" + HttpUtils::urlencode("/discover"));
  // The query already supplies url=/discover. The link must still lead to /about, the argument of
  // this call.
  made->ctx->redirect("/about");
  EXPECT_NE(made->body().find("href=\"/about\""), std::string::npos) << made->body();
}

// Every request parameter is a symbol of the page: none may stand in for the ones the templates
// set for themselves.
TEST_F(DefaultSkinTest, RequestParametersCannotStandInForTheTemplatesOwnSymbols) {
  // The query claims that the target is allowed, names another target and scheme, and brings
  // markup as a title.
  const std::string query = "?allowed=1&target=" + HttpUtils::urlencode("javascript:x") +
                            "&scheme_prefix=javascript&page_title=" + HttpUtils::urlencode("<b>title</b>");
  auto made = rig.context("trelk://self/x" + query);
  // The target is refused on its own merits: allowed=1 in the query must not turn this into a
  // link.
  made->ctx->redirect("javascript:document.title=4242");
  EXPECT_NE(made->body().find("<p id=\"refused\">"), std::string::npos) << made->body();
  EXPECT_EQ(made->body().find("href="), std::string::npos) << made->body();
  EXPECT_NE(made->body().find("<title>Redirect</title>"), std::string::npos) << made->body();

  auto version = rig.context("trelk://self/x" + query);
  // The same query on a page that has nothing to do with redirects: the title must still be the
  // template's own.
  version->ctx->renderPluginTemplate("version.tpt");
  EXPECT_NE(version->body().find("<title>Version</title>"), std::string::npos) << version->body();
  EXPECT_EQ(version->body().find("<b>"), std::string::npos) << version->body();
}

TEST_F(DefaultSkinTest, ErrorPageShowsDetailAndPreviousPageAsText) {
  auto made = rig.context("trelk://self/x");
  // The payload goes in twice, once as the detail and once inside the address of the previous
  // page.
  made->ctx->handleError(Event::MISSING_PARAMETERS, kPayload, "", "trelk://self/" + kPayload);
  const std::string page = made->body();
  // This holds only while the error page has no image of its own, since it looks for the bare
  // start of a tag.
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_NE(page.find("<h1 id=\"header\">"), std::string::npos) << page;
  // The previous page is shown as escaped text inside a paragraph, not as a link.
  EXPECT_NE(page.find("<p class=\"detail\" id=\"prev\">Page: trelk://self/" + htmlEscape(kPayload) + "</p>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<style>"), std::string::npos);
}

// Serves the rig's contexts to a real browser. The handlers pass query values straight to the
// error and redirect calls, so a test picks the hostile text through the address it loads.
class DefaultSkinBrowserTest : public DefaultSkinTest {
 protected:
  void SetUp() override {
    DefaultSkinTest::SetUp();
    // A skip in SetUp also keeps the test body from running, so front may stay null here.
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    rig.add("/err", [](MagicContext& ctx) {
      ctx.handleError(Event::MISSING_PARAMETERS, ctx.params().get("d"), "", ctx.params().get("p"));
      return true;
    });
    rig.add("/go", [](MagicContext& ctx) {
      ctx.redirect(ctx.params().get("to"));
      return true;
    });
    rig.add("/landing", [](MagicContext& ctx) {
      return ctx.writeDocument("<html><head><title>Landed</title></head><body>here</body></html>", "text/html");
    });
    // The list repeats the three paths registered above; keep the two in step when adding a page.
    front = std::make_unique<WebUiFront>(rig.session, std::vector<std::string>{"/err", "/go", "/landing"});
    ASSERT_TRUE(front->running());
  }
  // A failed dump is recorded but does not stop the test: the caller goes on with whatever text
  // came back.
  std::string dom(const std::string& pathAndQuery) {
    std::string text;
    EXPECT_TRUE(HeadlessBrowser::dumpDom(front->url(pathAndQuery), text)) << pathAndQuery;
    return text;
  }
  static std::string encoded(const std::string& text) { return HttpUtils::urlencode(text); }

  // As a member of the derived class it is destroyed before the rig, whose session it was given.
  std::unique_ptr<WebUiFront> front;
};

TEST_F(DefaultSkinBrowserTest, ErrorPageShowsMarkupAsTextAndRunsNothing) {
  // The previous page opens with a quote and a bracket, which would close an attribute if the
  // value stood in one, and then tries a script and an image.
  const std::string query = "/err?d=" + encoded(kPayload) + "&p=" + encoded("\"><script>document.title=4242</script>" + kPayload);
  const std::string page = dom(query);
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  // The payload itself contains 4242, so only the number right before the closing title tag shows
  // that a script ran.
  EXPECT_EQ(page.find("4242</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("onerror=document.title=4242"), std::string::npos) << page;
  // The browser writes the dump from its parsed tree, where text keeps quotes as they are but has
  // its angle brackets escaped. Hence the bare quote before &gt; here.
  EXPECT_NE(page.find("Page: \"&gt;&lt;script&gt;document.title=4242"), std::string::npos) << page;
  const std::string png = (rig.data / "error.png").string();
  ASSERT_TRUE(HeadlessBrowser::screenshot(front->url(query), png));
  EXPECT_TRUE(HeadlessBrowser::pngHasContent(png));
}

TEST_F(DefaultSkinBrowserTest, RedirectLandsOnTheTargetAndAScriptTargetRunsNothing) {
  // The landing address is itself encoded, so it arrives as the single value of "to". Finding the
  // landing title proves that the browser followed the page's refresh.
  const std::string landed = dom("/go?to=" + encoded(front->url("/landing")));
  EXPECT_NE(landed.find("<title>Landed</title>"), std::string::npos) << landed;

  const std::string refused = dom("/go?to=" + encoded("javascript:document.title=4242"));
  EXPECT_NE(refused.find("<title>Redirect</title>"), std::string::npos) << refused;
  EXPECT_NE(refused.find("id=\"refused\""), std::string::npos) << refused;
  EXPECT_EQ(refused.find("4242</title>"), std::string::npos) << refused;
}

}  // namespace
}  // namespace test
}  // namespace trelk

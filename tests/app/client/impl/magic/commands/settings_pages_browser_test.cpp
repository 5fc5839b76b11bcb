// Covers the home page, language and settings answers in headless Chromium through the loopback
// front (app/client/impl/magic/commands/home_page_commands.cpp, language_commands.cpp,
// bundle_commands.cpp; set_home_page.tpt, set_home_page_jsonp.tpt, set_lang.tpt): markup in their
// values shows as text, the home page redirect lands, and a page's scripts read every JSONP answer.
#include <gtest/gtest.h>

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
const char kKey[] = "KEY4711";

class SettingsPagesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    rig.provideSkinBundle();
    rig.add("/landing", [](MagicContext& ctx) {
      const bool keyed = ctx.params().get("session_key") == kKey;
      return ctx.writeDocument(std::string("<html><head><title>Landed ") + (keyed ? "with key" : "without key") +
                                   "</title></head><body>here</body></html>",
                               "text/html");
    });
    // A page whose script reads each JSONP answer in turn (with fetch: every answer carries
    // nosniff, so no script element runs a JSON answer) and lists what the callback got.
    rig.add("/consumer", [](MagicContext& ctx) {
      std::string sources;
      for (const char* src : {"/set_lang_jsonp?lang=de&callback=got", "/read_user_settings_jsonp?callback=got",
                              "/set_home_page?url=http%3A%2F%2Fdev%2Fx&callback=got",
                              "/read_homepage_jsonp?callback=got", "/read_active_user_jsonp?callback=got",
                              "/install_skin?url=x&callback=got"}) {
        sources += std::string(sources.empty() ? "" : ", ") + "'/trelk/hosted_plugin" + src + "'";
      }
      return ctx.writeDocument(
          "<html><head><title>Consumer</title></head><body><ul id=\"out\"></ul><script>const sources = [" + sources +
              "]; let at = 0;"
              " function next() { if (at == sources.length) return;"
              " fetch(sources[at++]).then(r => r.text()).then(t => new Function('got', t)(got)); }"
              " function got(v) { const li = document.createElement('li'); li.textContent = JSON.stringify(v);"
              " document.getElementById('out').appendChild(li); next(); }"
              " next();</script></body></html>",
          "text/html");
    });
    front = std::make_unique<WebUiFront>(
        rig.session, std::vector<std::string>{"/landing", "/consumer", "/set_home_page", "/show_home_page",
                                              "/read_homepage_jsonp", "/set_lang", "/set_lang_jsonp",
                                              "/read_user_settings_jsonp", "/read_active_user_jsonp", "/install_skin"});
    ASSERT_TRUE(front->running());
  }
  std::string dom(const std::string& pathAndQuery) {
    std::string text;
    EXPECT_TRUE(browser ? browser->dumpDom(front->url(pathAndQuery), text)
                        : HeadlessBrowser::dumpDom(front->url(pathAndQuery), text))
        << pathAndQuery;
    return text;
  }
  static void expectInert(const std::string& text) {
    EXPECT_EQ(text.find("<title>4242</title>"), std::string::npos) << text;
    EXPECT_EQ(text.find("<img src=\"x\""), std::string::npos) << text;
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
  std::unique_ptr<WebUiFront> front;
  // Set by a case of several pages: one browser loads them all in turn.
  std::unique_ptr<HeadlessBrowser::Session> browser;
};

TEST_F(SettingsPagesBrowserTest, MarkupInTheirValuesShowsAsText) {
  // Opened as typed addresses (no Origin, no Referer): the session key proves the engine's page.
  rig.session->setSessionKey(kKey);
  const std::string key = std::string("&session_key=") + kKey;
  const std::string markup = HttpUtils::urlencode(kPayload);
  browser = std::make_unique<HeadlessBrowser::Session>();
  ASSERT_TRUE(browser->started());
  const std::string home = dom("/set_home_page?url=" + markup + key);
  expectInert(home);
  EXPECT_NE(home.find("<span id=\"url\">" + htmlEscape(kPayload) + "</span>"), std::string::npos) << home;
  // A callback that is no script name is dropped: the page, not a JSONP text.
  const std::string jsonp = dom("/set_home_page?url=x&callback=" + markup + key);
  expectInert(jsonp);
  EXPECT_NE(jsonp.find("<span id=\"url\">x</span>"), std::string::npos) << jsonp;

  const std::string lang = dom("/set_lang?lang=" + markup + key);
  expectInert(lang);
  EXPECT_NE(lang.find("<span id=\"lang\">" + htmlEscape(kPayload) + "</span>"), std::string::npos) << lang;
  // The setting is the stored value's first word.
  EXPECT_NE(lang.find("<span id=\"user_lang\">&lt;img</span>"), std::string::npos) << lang;
  const std::string png = (rig.data / "set_lang.png").string();
  (void)dom("/set_lang?lang=de" + key);
  ASSERT_TRUE(browser->screenshot(png));
  EXPECT_TRUE(HeadlessBrowser::pngHasContent(png));
}

TEST_F(SettingsPagesBrowserTest, ShowHomePageLandsOnTheStoredPageWithTheKey) {
  writeFile((rig.data / "homepage.txt").string(), front->url("/landing"));
  const std::string landed = dom(std::string("/show_home_page?session_key=") + kKey);
  EXPECT_NE(landed.find("<title>Landed with key</title>"), std::string::npos) << landed;
}

TEST_F(SettingsPagesBrowserTest, APagesScriptsReadEveryJsonpAnswer) {
  int event = 0;
  ASSERT_TRUE(rig.session->login("u@x.y", "", event, false, nullptr, 0));
  const std::string text = dom("/consumer");
  const std::string expected = "<ul id=\"out\"><li>{}</li><li>{\"language\":\"de\"}</li><li>{\"url\":\"http://dev/x\"}</li>"
                               "<li>{\"homepage\":\"http://dev/x\"}</li><li>{\"email\":\"u@x.y\"}</li>"
                               "<li>{\"status\":0}</li></ul>";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

}  // namespace
}  // namespace test
}  // namespace trelk

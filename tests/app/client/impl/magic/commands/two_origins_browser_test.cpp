// Covers the web UI against a page of another origin in headless Chromium: the loopback front
// serves the engine's pages, a small loopback server on another port a hostile page that loads the
// front's session data and state changes by script, image and form. The hostile page reads nothing
// and changes nothing; the engine's own page reads and changes as before.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/home_page_commands.h"
#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "app/client/impl/magic/magic_history.h"
#include "support/capture_log.h"
#include "support/headless_browser.h"
#include "support/webui_front.h"
#include "util/loopback_http_server.h"

namespace trelk {
namespace test {
namespace {

const std::vector<std::string> kGuarded = {"/history_read_jsonp", "/read_active_user_jsonp", "/login/execute",
                                           "/history_add",        "/set_lang",               "/logout",
                                           "/set_home_page",      "/perform_firmware_update"};

class TwoOriginsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HeadlessBrowser::available()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    (void)Singleton<MagicHistory>::accessInstance(true);
    rig.provideSkinBundle();
    rig.session->setSessionKey("TWOORIGINSKEY");
    int event = 0;
    ASSERT_TRUE(rig.session->login("user@x.y", "", event, false, nullptr, 0));
    history().visitHost("seen.example");
    // A page of the engine's own origin: it reads the history and the user, adds a host and sets
    // the language, each answer shown in the page.
    rig.add("/own", [](MagicContext& ctx) {
      return ctx.writeDocument(
          "<html><body><pre id=\"got\"></pre><script>\n"
          "var got = document.getElementById('got');\n"
          "function show(t) { got.textContent += t + '\\n'; }\n"
          "var base = '/trelk/hosted_plugin';\n"
          "fetch(base + '/history_read_jsonp?callback=f').then(function (r) { return r.text(); }).then(show)\n"
          ".then(function () { return fetch(base + '/read_active_user_jsonp?callback=f'); })\n"
          ".then(function (r) { return r.text(); }).then(show)\n"
          ".then(function () { return fetch(base + '/history_add?host=own.example'); })\n"
          ".then(function (r) { show('added ' + r.status); return fetch(base + '/set_lang?lang=fr'); })\n"
          ".then(function (r) { show('language ' + r.status); });\n"
          "</script></body></html>",
          "text/html");
    });
    // A page of the engine's own origin that reads JSONP answers by script tags, as device pages do.
    rig.add("/own_script", [](MagicContext& ctx) {
      return ctx.writeDocument(
          "<html><body><pre id=\"got\"></pre><script>\n"
          "function f(v) { document.getElementById('got').textContent += JSON.stringify(v) + '\\n'; }\n"
          "</script>\n"
          "<script src=\"/trelk/hosted_plugin/history_read_jsonp?callback=f\"></script>\n"
          "<script src=\"/trelk/hosted_plugin/read_active_user_jsonp?callback=f\"></script>\n"
          "</body></html>",
          "text/html");
    });
    std::vector<std::string> paths = kGuarded;
    paths.push_back("/own");
    paths.push_back("/own_script");
    front = std::make_unique<WebUiFront>(rig.session, paths);
    ASSERT_TRUE(front->running());
    boost::system::error_code ec;
    other = LoopbackHttpServer::start("OtherOrigin", 0, 1, ec);
    ASSERT_TRUE(other) << ec.message();
    const std::string page = attackPage();
    other->addResource("/attack.html", [page](const LoopbackHttpServer::Request&, LoopbackHttpServer::Response& r) {
      r.headers["Content-Type"] = "text/html";
      r.body = page;
    });
  }
  void TearDown() override {
    if (other) other->stop();
    front.reset();
    (void)Singleton<MagicHistory>::accessInstance(true);
  }

  // Loads every guarded command as a script with a callback that would show what it got, as an
  // image, and as a form posted into a frame.
  std::string attackPage() const {
    std::string page =
        "<html><body><pre id=\"got\"></pre><script>\n"
        "function steal(v) { document.getElementById('got').textContent += JSON.stringify(v) + '\\n'; }\n"
        "</script>\n";
    const std::string base = front->url("");
    for (const char* path : {"/history_read_jsonp?callback=steal", "/read_active_user_jsonp?callback=steal",
                             "/login/execute?email=guest&callback=steal"}) {
      page += "<script src=\"" + base + path + "\"></script>\n";
    }
    for (const char* path : {"/history_add?host=evil.example", "/set_home_page?url=http%3A%2F%2Fevil.example%2F",
                             "/perform_firmware_update?currentVersion=1&host=h&macAddr=00:11:22:33:44:55",
                             "/logout"}) {
      page += "<img src=\"" + base + path + "\">\n";
    }
    page += "<iframe name=\"sink\"></iframe><form id=\"f\" method=\"post\" target=\"sink\" action=\"" + base +
            "/set_lang\"><input name=\"lang\" value=\"xx\"></form>\n"
            "<script>document.getElementById('f').submit();"
            "fetch('" + base + "/history_read_jsonp?callback=steal', {credentials: 'include'})"
            ".then(function (r) { return r.text(); }).then(function (t) { steal(t); });</script>\n"
            "</body></html>";
    return page;
  }
  // The DOM of `url` once it shows `marker` (the page's requests are answered one by one).
  std::string domShowing(const std::string& url, const std::string& marker) {
    std::string dom;
    EXPECT_TRUE(waitUntil(
        [&] {
          EXPECT_TRUE(HeadlessBrowser::dumpDom(url, dom));
          return dom.find(marker) != std::string::npos;
        },
        30000))
        << dom;
    return dom;
  }
  std::string otherUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(other->port()) + path;
  }
  MagicHistory& history() { return *Singleton<MagicHistory>::accessInstance(false); }
  std::vector<std::string> hosts() {
    std::vector<std::string> all;
    history().allHosts(all);
    return all;
  }
  std::string languageFile() const { return inDir(rig.data, SetLanguageCommand::kLanguageFile); }

  WebUiRig rig{WebUiRig::Skins::kNone};
  std::unique_ptr<WebUiFront> front;
  std::shared_ptr<LoopbackHttpServer> other;
};

TEST_F(TwoOriginsBrowserTest, TheOtherOriginReadsNothingAndChangesNothing) {
  ScopedCaptureLog log;
  Log::enableString("browser.all", __FILE__, __LINE__);
  std::string dom;
  ASSERT_TRUE(HeadlessBrowser::dumpDom(otherUrl("/attack.html"), dom));
  EXPECT_NE(dom.find("<pre id=\"got\"></pre>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("seen.example"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("user@x.y"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("TWOORIGINSKEY"), std::string::npos) << dom;
  EXPECT_TRUE(rig.session->isLoggedIn());
  EXPECT_EQ(rig.session->logouts(), 0);
  EXPECT_EQ(hosts(), std::vector<std::string>{"seen.example"});
  EXPECT_FALSE(boost::filesystem::exists(languageFile()));
  EXPECT_FALSE(boost::filesystem::exists(inDir(rig.data, ShowHomePageCommand::kFileName)));
  // Every request reached the front and was refused there.
  ASSERT_TRUE(log->flush());
  for (const auto& path : kGuarded) {
    EXPECT_TRUE(log->waitFor("Refused " + path + " to a request from another origin")) << path;
  }
}

TEST_F(TwoOriginsBrowserTest, TheEnginesOwnPageReadsAndChanges) {
  const std::string dom = domShowing(front->url("/own"), "language ");
  EXPECT_NE(dom.find("f({ \"hosts\": [\"seen.example\"] })"), std::string::npos) << dom;
  EXPECT_NE(dom.find("f({ \"email\": \"user@x.y\" })"), std::string::npos) << dom;
  EXPECT_NE(dom.find("added 200"), std::string::npos) << dom;
  EXPECT_NE(dom.find("language 200"), std::string::npos) << dom;
  EXPECT_EQ(hosts().size(), 2u);
  EXPECT_EQ(fileText(languageFile()), "fr");
}

TEST_F(TwoOriginsBrowserTest, TheEnginesOwnPageRunsJsonpAnswersFromScriptTags) {
  const std::string dom = domShowing(front->url("/own_script"), "user@x.y");
  EXPECT_NE(dom.find("{\"hosts\":[\"seen.example\"]}"), std::string::npos) << dom;
  EXPECT_NE(dom.find("{\"email\":\"user@x.y\"}"), std::string::npos) << dom;
}

}  // namespace
}  // namespace test
}  // namespace trelk

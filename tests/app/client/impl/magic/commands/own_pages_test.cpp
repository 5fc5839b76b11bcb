// Covers the access column of the command table (magic_command_registry.cpp), the origin check of
// the request context (magic_context_impl.cpp) and the handler's refusal (magic_handler.cpp):
// commands that answer with session data or change state run only for the engine's own pages.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/language_commands.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "app/client/impl/magic/commands/home_page_commands.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

namespace trelk {
namespace test {
namespace {

// Sends requests with hand-written browser headers to the web UI and checks which of them count as
// coming from the engine's own pages. One helper runs a whole MagicHandler and returns its result
// and body; the other asks only a MagicContext for its verdict. Both work on the rig's session, so
// a request can prove itself by its origin or by that session's key. The visited hosts live in a
// shared MagicHistory singleton, so tests must not leave visits behind for each other.
const std::string kFront = "http://127.0.0.1:8080";
// Differs from kFront in the port alone, which is enough to make it another origin: scheme, host
// and port all count.
const std::string kOther = "http://127.0.0.1:9090";

class OwnPagesTest : public ::testing::Test {
 protected:
  // The history is requested with true here and again in the destructor; the tests compare the
  // host list exactly, so a host left over from another test would break them.
  OwnPagesTest() {
    (void)Singleton<MagicHistory>::accessInstance(true);
    rig.provideSkinBundle();
    // The value that the session_key cases below must match.
    rig.session->setSessionKey("OWNPAGESKEY");
  }
  ~OwnPagesTest() override { (void)Singleton<MagicHistory>::accessInstance(true); }

  // One request with the headers a browser sent.
  WebUiRig::Answer request(const std::string& url, const MagicRequestHeaders& headers) {
    // Starts out null and is filled by the handler, so it has to outlive the handler's scope
    // below.
    boost::shared_ptr<DataChunk> chunk;
    WebUiRig::Answer answer;
    {
      MagicHandler handler(url, chunk, nullptr, rig.session, nullptr, &headers);
      answer.result = handler.handleRequest(answer.mimeType);
    }
    // Without a chunk the body stays empty, which is what the refusal test expects of a refused
    // command.
    if (chunk) answer.body.assign(chunk->getBuffer(), chunk->getSize());
    return answer;
  }
  bool fromOwnPage(const std::string& url, const MagicRequestHeaders& headers) {
    boost::shared_ptr<DataChunk> chunk;
    MagicContext ctx(url, chunk, nullptr, rig.session, MagicCommand::isHostedMagic(url), &headers);
    return ctx.isFromOwnPage();
  }
  std::vector<std::string> hosts() {
    std::vector<std::string> all;
    Singleton<MagicHistory>::accessInstance(false)->allHosts(all);
    return all;
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(OwnPagesTest, OriginsThatProveTheEnginesOwnPages) {
  const std::string hosted = kFront + "/trelk/hosted_plugin/history_read_jsonp";
  const std::string device = "trelk://device.example.test/get_name";
  const struct {
    std::string url;
    MagicRequestHeaders headers;
    bool own;
  } cases[] = {
      {hosted, {{"origin", kFront}}, true},
      {hosted, {{"origin", "HTTP://127.0.0.1:8080"}}, true},
      {hosted, {{"referer", kFront + "/trelk/hosted_plugin/discover?x=1"}}, true},
      {hosted, {{"referer", kFront + "/get_name"}, {"host", "127.0.0.1:8080"}}, true},
      {hosted, {{"origin", kOther}}, false},
      {hosted, {{"origin", kOther}, {"referer", kFront + "/"}}, false},
      {hosted, {{"origin", "null"}}, false},
      {hosted, {{"referer", kOther + "/trelk/hosted_plugin/discover"}}, false},
      {hosted, {{"referer", "https://127.0.0.1:8080/"}}, false},
      {hosted, {}, false},
      {hosted, {{"host", "127.0.0.1:8080"}}, false},
      {hosted, {{"session_key", "OWNPAGESKEY"}}, false},
      {hosted + "?session_key=WRONG", {{"origin", kOther}}, false},
      {hosted + "?session_key=", {}, false},
      {hosted + "?session_key=OWNPAGESKEY", {{"origin", kOther}}, true},
      // A device page the front serves: the request names the device, the page is the front's.
      {device, {{"origin", kFront}, {"host", "127.0.0.1:8080"}}, true},
      {device, {{"origin", kFront}, {"host", "localhost:8080"}}, false},
      {device, {{"origin", "http://evil.example"}, {"host", "evil.example"}}, false},
      {device, {{"origin", kOther}, {"host", "127.0.0.1:8080"}}, false},
      // Pages under the engine's scheme: its own and the device pages it serves.
      {"trelk://self/logout", {{"origin", "trelk://self"}}, true},
      {"trelk://self/logout", {{"referer", "trelk://device.example.test/x"}}, true},
      {"trelk://self/logout", {{"origin", "https://example.org"}}, false},
  };
  for (const auto& c : cases) {
    // Lists the URL and its headers in the failure message, since the rows have no names.
    std::string shown = c.url;
    for (const auto& h : c.headers) shown += " " + h.first + ": " + h.second;
    EXPECT_EQ(fromOwnPage(c.url, c.headers), c.own) << shown;
  }
  // Without a header set the host itself asks.
  boost::shared_ptr<DataChunk> chunk;
  EXPECT_TRUE(MagicContext(hosted, chunk, nullptr, rig.session, true).isFromOwnPage());
}

// Each command of the engine's own pages, asked by another origin: refused, nothing changed; the
// same request from the front's own page runs.
TEST_F(OwnPagesTest, AnotherOriginReadsNothingAndChangesNothing) {
  int event = 0;
  // The Host is the front's in both header sets, as a browser sends it to the front from any page;
  // only Origin and Referer tell the two askers apart.
  const MagicRequestHeaders other = {{"origin", kOther}, {"referer", kOther + "/attack.html"}, {"host", "127.0.0.1:8080"}};
  // Carries no Origin because browsers leave it off plain GET requests to the same origin, so the
  // Referer has to be enough.
  const MagicRequestHeaders own = {{"referer", kFront + "/trelk/hosted_plugin/discover"}, {"host", "127.0.0.1:8080"}};
  // Gives the history one known entry, so that a leaked read or an added host would show.
  Singleton<MagicHistory>::accessInstance(false)->visitHost("seen.example");
  const std::string language = inDir(rig.data, SetLanguageCommand::kLanguageFile);
  // The session_key=x in the install_html_dd row is a wrong key and must be refused just like no
  // key at all.
  const std::vector<std::string> paths = {
      "/history_read_jsonp?callback=f",
      "/read_active_user_jsonp?callback=f",
      "/check_for_update_jsonp?callback=f&currentVersion=1&host=h",
      "/poll_update_status_jsonp?callback=f",
      "/perform_firmware_update?currentVersion=1&host=h&macAddr=00:11:22:33:44:55",
      "/set_home_page?url=http%3A%2F%2Fevil.example%2F",
      "/set_lang?lang=de",
      "/set_lang_jsonp?lang=de&callback=f",
      "/history_add?host=evil.example",
      "/install_html_dd?host=h&session_key=x",
      "/login/execute?email=guest&callback=f",
      "/logout",
  };
  // Logging in first gives /logout something to end. The login count is taken afterwards, so that
  // a guest login which slipped through would show as one more.
  ASSERT_TRUE(rig.session->login("u@x.y", "", event, false, nullptr, 0));
  const size_t logins = rig.session->logins().size();
  for (const auto& path : paths) {
    const auto answer = request(kFront + "/trelk/hosted_plugin" + path, other);
    EXPECT_EQ(answer.result, MagicHandler::kRefused) << path;
    EXPECT_TRUE(answer.body.empty()) << path << ": " << answer.body;
  }
  EXPECT_TRUE(rig.session->isLoggedIn());
  EXPECT_EQ(rig.session->logouts(), 0);
  EXPECT_EQ(rig.session->logins().size(), logins);
  EXPECT_EQ(hosts(), std::vector<std::string>{"seen.example"});
  // The language file and the home page file appear only when their commands run, so their absence
  // shows that neither setting was stored.
  EXPECT_FALSE(boost::filesystem::exists(language));
  EXPECT_FALSE(boost::filesystem::exists(inDir(rig.data, ShowHomePageCommand::kFileName)));

  // From the front's own page the same reads answer and the changes happen.
  const auto history = request(kFront + "/trelk/hosted_plugin/history_read_jsonp?callback=f", own);
  EXPECT_EQ(history.body, "f({ \"hosts\": [\"seen.example\"] })");
  EXPECT_EQ(request(kFront + "/trelk/hosted_plugin/read_active_user_jsonp?callback=f", own).result,
            MagicHandler::kAnswered);
  EXPECT_EQ(request(kFront + "/trelk/hosted_plugin/set_lang?lang=de", own).result, MagicHandler::kAnswered);
  EXPECT_EQ(fileText(language), "de");
  EXPECT_EQ(request(kFront + "/trelk/hosted_plugin/history_add?host=own.example", own).result, MagicHandler::kAnswered);
  // The entry seen.example from the start plus own.example just added.
  EXPECT_EQ(hosts().size(), 2u);
  // The key proves it as well as the origin does.
  EXPECT_EQ(request(kFront + "/trelk/hosted_plugin/logout?session_key=OWNPAGESKEY", other).result,
            MagicHandler::kAnswered);
  EXPECT_EQ(rig.session->logouts(), 1);
  // Pages that hold no session data answer anyone.
  EXPECT_EQ(request(kFront + "/trelk/hosted_plugin/about", other).result, MagicHandler::kAnswered);
}

// The guest login is asked from the front's own origin, so it runs; what is checked is that its
// answer is an empty object even though the session has a key.
TEST_F(OwnPagesTest, TheGuestLoginHandsNoKeyToACallback) {
  const MagicRequestHeaders own = {{"origin", kFront}};
  const auto guest = request(kFront + "/trelk/hosted_plugin/login/execute?email=guest&callback=f", own);
  EXPECT_EQ(guest.result, MagicHandler::kAnswered);
  EXPECT_EQ(guest.body, "f({})");
  EXPECT_EQ(guest.body.find("OWNPAGESKEY"), std::string::npos);
  // A user's own login through the engine's page still gets its key.
  const auto user = request(kFront + "/trelk/hosted_plugin/login/execute?email=u%40x.y&password=pw&callback=f", own);
  EXPECT_NE(user.body.find("\"session_key\" : \"OWNPAGESKEY\""), std::string::npos) << user.body;
}

TEST_F(OwnPagesTest, HostedPagesLinkThroughTheHostedPrefix) {
  int event = 0;
  ASSERT_TRUE(rig.session->login("u@x.y", "", event, false, nullptr, 0));
  boost::filesystem::create_directories(rig.data / "logs");
  // Puts a file into the log directory that the /logs page is asked for.
  writeFile((rig.data / "logs/a.txt").string(), "line");
  const std::string prefix = kFront + "/trelk/hosted_plugin";
  const auto logs = rig.request(prefix + "/logs");
  EXPECT_NE(logs.body.find("href=\"" + prefix + "/logs\""), std::string::npos) << logs.body;
  EXPECT_EQ(logs.body.find("trelk://self"), std::string::npos) << logs.body;
  const auto logout = rig.request(prefix + "/logout");
  EXPECT_NE(logout.body.find("href=\"" + prefix + "/login/form"), std::string::npos) << logout.body;
  EXPECT_NE(rig.request("trelk://self/logout").body.find("href=\"trelk://self/login/form"), std::string::npos);
}

TEST_F(OwnPagesTest, TheLoginFormGoesOnToTheOwnPageTheUserCameFromAndShowsNoSessionId) {
  const std::string prefix = kFront + "/trelk/hosted_plugin";
  const struct {
    std::string url;
    std::string next;
  } cases[] = {
      {"", prefix + "/discover"},
      {"/discover_acl", prefix + "/discover_acl"},
      {prefix + "/about?a=1", prefix + "/about?a=1"},
      {"trelk://lamp.example/get_name", "trelk://lamp.example/get_name"},
      {"http://evil.example/", prefix + "/discover"},
      {kFront + "/trelk/hosted_pluginx/about", prefix + "/discover"},
      {"//evil.example/", prefix + "/discover"},
  };
  for (const auto& c : cases) {
    // The address is encoded so that its own ? and = stay inside the one url parameter; the empty
    // case leaves the parameter out altogether.
    const auto form = rig.request(prefix + "/login/form" + (c.url.empty() ? "" : "?url=" + HttpUtils::urlencode(c.url)));
    EXPECT_NE(form.body.find("data-next=\"" + htmlEscape(c.next) + "\""), std::string::npos) << c.url << form.body;
    EXPECT_EQ(form.body.find("_session_id"), std::string::npos) << form.body;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk

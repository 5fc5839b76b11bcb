// Covers the three home page commands of app/client/impl/magic/commands/home_page_commands.cpp,
// their registry rows and set_home_page.tpt and set_home_page_jsonp.tpt of the default skin.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/magic/commands/home_page_commands.h"
#include "base/configuration.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/webui_rig.h"
#include "util/http_utils.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

const char kHosted[] = "http://127.0.0.1:8080/trelk/hosted_plugin";

class HomePageAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.provideSkinBundle(); }
  fs::path file() const { return rig.data / "homepage.txt"; }
  std::string stored() const { return fileText(file().string()); }
  static std::string set(const std::string& url) { return "trelk://self/set_home_page?url=" + HttpUtils::urlencode(url); }
  // The address the redirect page forwards to.
  static std::string target(const std::string& page) {
    const std::string open = "<a id=\"to\" href=\"";
    const size_t at = page.find(open);
    if (at == std::string::npos) return "(none)";
    const size_t from = at + open.size();
    return page.substr(from, page.find('"', from) - from);
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(HomePageAnswersTest, StoredAddressReadsUnderEachRequestsScheme) {
  const auto page = rig.request(set("http://dev/x"));
  EXPECT_EQ(page.result, 1);
  EXPECT_EQ(page.mimeType, "text/html");
  EXPECT_NE(page.body.find("<span id=\"url\">http://dev/x</span>"), std::string::npos) << page.body;
  EXPECT_EQ(stored(), "http://dev/x");
  const auto self = rig.request("trelk://self/read_homepage_jsonp?callback=f");
  EXPECT_EQ(self.result, 1);
  EXPECT_EQ(self.mimeType, "application/javascript");
  EXPECT_EQ(self.body, "f({ \"homepage\": \"trelk://dev/x\" })");
  EXPECT_EQ(rig.request(std::string(kHosted) + "/read_homepage_jsonp?callback=f").body,
            "f({ \"homepage\": \"http://dev/x\" })");
  writeFile(file().string(), " \r\n\thttp://dev/y \n");
  EXPECT_EQ(rig.request("trelk://self/read_homepage_jsonp").body, "({ \"homepage\": \"trelk://dev/y\" })");
  writeFile(file().string(), "http://d/\"q\\");
  const auto quoted = rig.request("trelk://self/read_homepage_jsonp?callback=f");
  EXPECT_EQ(quoted.body, "f({ \"homepage\": \"trelk://d/\\\"q\\\\\" })");
  EXPECT_EQ(jsonpValue(quoted.body, "f")["homepage"].asString(), "trelk://d/\"q\\");
}

TEST_F(HomePageAnswersTest, CreateOnlyKeepsAStoredAddressAndCallbackAnswersJsonp) {
  (void)rig.request(set("http://first/"));
  const auto kept = rig.request(set("http://second/") + "&create_only");
  EXPECT_EQ(stored(), "http://first/");
  EXPECT_EQ(kept.body, rig.request(set("http://second/")).body);
  EXPECT_EQ(stored(), "http://second/");
  fs::remove(file());
  (void)rig.request(set("http://third/") + "&create_only=0");
  EXPECT_EQ(stored(), "http://third/");

  const auto jsonp = rig.request(set("http://dev/\"x") + "&callback=f");
  EXPECT_EQ(jsonp.result, 1);
  EXPECT_EQ(jsonp.body, "f({\"url\": \"http://dev/\\\"x\"})");
  EXPECT_EQ(jsonpValue(jsonp.body, "f")["url"].asString(), "http://dev/\"x");
  EXPECT_EQ(stored(), "http://dev/\"x");
}

TEST_F(HomePageAnswersTest, PrivateModeMissingUrlAndFailures) {
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::enablePrivateMode).setFromString("true"));
  const auto quiet = rig.request(set("http://dev/x"));
  EXPECT_EQ(quiet.result, 3);
  EXPECT_EQ(quiet.body, "");
  EXPECT_FALSE(fs::exists(file()));
  ConfigurationAccess::resetToDefaults();

  const auto missing = rig.request("trelk://self/set_home_page?callback=f");
  EXPECT_EQ(missing.result, 1);
  EXPECT_NE(missing.body.find("(2000002)"), std::string::npos) << missing.body;
  EXPECT_NE(missing.body.find("'url'"), std::string::npos) << missing.body;
  EXPECT_FALSE(fs::exists(file()));

  // A folder where the file goes: logged, the page all the same.
  fs::create_directories(file() / "inner");
  ScopedCaptureLog log;
  const auto blocked = rig.request(set("http://dev/x"));
  EXPECT_EQ(blocked.result, 1);
  EXPECT_NE(blocked.body.find("Home page set"), std::string::npos);
  EXPECT_TRUE(log->waitFor("Could not write trelk home page file: "));
  EXPECT_EQ(rig.request("trelk://self/read_homepage_jsonp?callback=f").body, "f({ \"homepage\": \"\" })");

  writeFile((rig.data / "plain").string(), "");
  Environment::accessInstance(false)->setTrelkUserDataDir((rig.data / "plain" / "below").string());
  const auto nowhere = rig.request(set("http://dev/x"));
  EXPECT_EQ(nowhere.result, 3);
  EXPECT_EQ(nowhere.body, "");
}

TEST_F(HomePageAnswersTest, ShowHomePageRedirectsWithTheSessionKey) {
  const struct {
    const char* stored;  // nullptr: no file
    const char* request;
    const char* target;
  } cases[] = {
      {nullptr, "trelk://self/show_home_page?session_key=K", "trelk://self/discover?session_key=K"},
      {nullptr, "trelk://self/show_home_page", "trelk://self/discover"},
      {"http://d/p?q=1", "trelk://self/show_home_page?session_key=K", "trelk://d/p?q=1&amp;session_key=K"},
      {"http://d/p", "trelk://self/show_home_page?session_key=K", "trelk://d/p?session_key=K"},
      {"http://d/p", "http://127.0.0.1:8080/trelk/hosted_plugin/show_home_page?session_key=K",
       "http://d/p?session_key=K"},
      {nullptr, "http://127.0.0.1:8080/trelk/hosted_plugin/show_home_page?session_key=K",
       "http://127.0.0.1:8080/trelk/hosted_plugin/discover?session_key=K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    fs::remove(file());
    if (c.stored) writeFile(file().string(), c.stored);
    const auto page = rig.request(c.request);
    EXPECT_EQ(page.result, 1);
    EXPECT_EQ(target(page.body), c.target) << page.body;
  }
  // The address with the key stays out of the web UI session.
  auto made = rig.context("trelk://self/show_home_page?session_key=K");
  ASSERT_TRUE(ShowHomePageCommand().execute(*made->ctx));
  EXPECT_TRUE(made->ctx->params().isSessionExcludedParameter("url"));

  fs::remove(file());
  fs::create_directories(file());
  ScopedCaptureLog log;
  const auto unreadable = rig.request("trelk://self/show_home_page?session_key=K");
  EXPECT_EQ(target(unreadable.body), "trelk://self/discover?session_key=K");
  EXPECT_TRUE(log->waitFor("Could not read homepage file"));
}

TEST(HomePageRegistryTest, RowsOfTheHomePageCommands) {
  WebUiRig rig;
  expectRegistered({
      {"/set_home_page", "Set Trelk home page", "set_home_page.tpt", true, {"url"}},
      {"/show_home_page", "Show home page", "redirect.tpt", false, {}},
      {"/read_homepage_jsonp", "Returns json object with homepage", "", true, {}},
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

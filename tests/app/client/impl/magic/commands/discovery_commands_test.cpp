// Covers app/client/impl/magic/commands/discovery_commands.cpp without a LAN search: the feature
// query, the error page, skin images and templates, and the error page's address. "/discover"
// and "/discover_acl" are in discovery_commands_network_test.cpp.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "support/capture_log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

class DiscoveryCommandsTest : public ::testing::Test {
 protected:
  DiscoveryCommandsTest() { rig.provideSkinBundle(); }
  static std::string logo() { return fileText(defaultSkinFile("images/logo.png")); }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(DiscoveryCommandsTest, FeatureEnabledAnswersAnImageOnlyForFeaturesThatAreOn) {
  ScopedCaptureLog log;
  struct Case {
    std::string query;
    bool on;
  } cases[] = {{"feature=foo", true}, {"feature=sso", true}, {"feature=zzz", false}, {"feature=", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = rig.request("trelk://self/feature_enabled?" + c.query);
    EXPECT_EQ(answer.result, c.on ? MagicHandler::kAnswered : MagicHandler::kFailed);
    EXPECT_EQ(answer.body, c.on ? logo() : "");
    if (c.on) {
      EXPECT_EQ(answer.mimeType, "image/png");
    }
  }
  EXPECT_TRUE(log->waitFor("No feature name specified to /feature_enabled"));
  // The failed answer is an empty image.
  auto made = rig.context("trelk://self/feature_enabled?feature=zzz");
  EXPECT_FALSE(MagicCommandRegistry::instance()->getCommand("/feature_enabled")->execute(*made->ctx));
  EXPECT_EQ(made->mime(), "image/jpeg");
  EXPECT_EQ(made->body(), "");
}

TEST_F(DiscoveryCommandsTest, SingleSignOnIsReadWhenTheRegistryIsBuilt) {
  setKey(configkey::useSingleSignOn, "0");
  MagicCommandRegistry::cleanup();
  EXPECT_EQ(rig.request("trelk://self/feature_enabled?feature=sso").result, MagicHandler::kFailed);
  // Switched on later: the registry's command keeps what it read.
  setKey(configkey::useSingleSignOn, "1");
  EXPECT_EQ(rig.request("trelk://self/feature_enabled?feature=sso").result, MagicHandler::kFailed);
  MagicCommandRegistry::cleanup();
  EXPECT_EQ(rig.request("trelk://self/feature_enabled?feature=sso").body, logo());
}

TEST_F(DiscoveryCommandsTest, ShowErrorRendersThePageOfTheEventCode) {
  ScopedCaptureLog log;
  writeSkinTemplate(rig, "params", "error.tpt", "${_error_header}|${prev_url}|${homepage}");
  writeFile(inDir(rig.data, "homepage.txt"), "http://home.example/");
  std::string header, body;
  (void)detailedMessage(Event::HTTP_SERVER_UNAVAILABLE, header, body, "", "", "");
  EXPECT_EQ(rig.request("params://self/show_error?event=2000001&retryUrl=params%3A%2F%2Fdev%2F").body,
            header + "|params://dev/|params://home.example/");
  (void)detailedMessage(-1, header, body, "", "", "");
  for (const std::string event : {"abc", "", "12x", "+", "2147483648", "-2147483649", "0x10", " 5"}) {
    SCOPED_TRACE(event);
    log->clear();
    const auto answer = rig.request("params://self/show_error?event=" + HttpUtils::urlencode(event));
    EXPECT_EQ(answer.result, MagicHandler::kAnswered);
    EXPECT_EQ(answer.body, header + "||params://home.example/");
    EXPECT_TRUE(log->waitFor("Invalid error code specified: "));
  }
  for (const std::string event : {"+2000001", "-2147483648", "2147483647"}) {
    SCOPED_TRACE(event);
    log->clear();
    (void)rig.request("params://self/show_error?event=" + HttpUtils::urlencode(event));
    ASSERT_TRUE(log->flush());
    EXPECT_TRUE(log->absent("Invalid error code specified"));
  }
  // Not logged in: the login form, coming back to the retry address.
  const auto login = rig.request("trelk://self/show_error?event=2000014&retryUrl=trelk%3A%2F%2Fdev%2Fx");
  EXPECT_NE(login.body.find("trelk://self/login/form?url=trelk%3A%2F%2Fdev%2Fx"), std::string::npos) << login.body;
  // Without an event: the page of the missing parameter.
  (void)detailedMessage(Event::MISSING_PARAMETERS, header, body, "", "", "");
  EXPECT_EQ(rig.request("params://self/show_error").body.find(header + "|"), 0u);
}

TEST_F(DiscoveryCommandsTest, CreateUrlTakesTheSchemeOfTheDetails) {
  EXPECT_EQ(ShowErrorCommand::createUrl(2000001, "trelk://h/a b"),
            "trelk://self/show_error?event=2000001&details=trelk%3A%2F%2Fh%2Fa%20b");
  EXPECT_EQ(ShowErrorCommand::createUrl(-5, "http://dev.example/x?y=1&z"),
            "http://self/show_error?event=-5&details=http%3A%2F%2Fdev.example%2Fx%3Fy%3D1%26z");
  EXPECT_EQ(ShowErrorCommand::createUrl(7, "no url at all ~._-"),
            "trelk://self/show_error?event=7&details=no%20url%20at%20all%20~._-");
  setKey(configkey::urlScheme, "other");
  EXPECT_EQ(ShowErrorCommand::createUrl(7, "//host/path"), "other://self/show_error?event=7&details=%2F%2Fhost%2Fpath");
}

TEST_F(DiscoveryCommandsTest, ShowImageAndShowTemplateStayInsideTheSkin) {
  ScopedCaptureLog log;
  EXPECT_EQ(rig.request("trelk://self/show_image?name=logo.png").body, logo());
  // The skin is installed now; a folder makes the "a/.." forms resolvable on disk.
  boost::filesystem::create_directories(rig.data / "skins/trelk/images/a");
  boost::filesystem::create_directories(rig.data / "skins/trelk/templates/a");
  log->clear();
  for (const std::string name : {"/logo.png", "a/../logo.png", "..", "", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    const auto answer = rig.request("trelk://self/show_image?name=" + HttpUtils::urlencode(name));
    EXPECT_EQ(answer.result, MagicHandler::kFailed);
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_EQ(rig.request("trelk://self/show_image").result, MagicHandler::kFailed);
  ASSERT_TRUE(log->flush());
  EXPECT_TRUE(log->absent("File not found"));
  EXPECT_TRUE(log->absent("Read file"));

  std::string dir;
  if (!Environment::accessInstance(false)->getTemplateDirectory(dir)) GTEST_SKIP() << "no module path here";
  EXPECT_NE(rig.request("trelk://self/show_template?name=about.tpt").body.find("<span id=\"email\">"),
            std::string::npos);
  for (const std::string name : {"/about.tpt", "a/../about.tpt", "../../homepage.txt"}) {
    SCOPED_TRACE(name);
    const auto answer = rig.request("trelk://self/show_template?name=" + HttpUtils::urlencode(name));
    EXPECT_EQ(answer.result, MagicHandler::kFailed);
    EXPECT_EQ(answer.body, "");
  }
  // Without a name: the page of the missing parameter.
  std::string header, body;
  (void)detailedMessage(Event::MISSING_PARAMETERS, header, body, "", "", "");
  EXPECT_NE(rig.request("trelk://self/show_template").body.find(header), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace trelk

// Covers the login form, the login action and the logout
// (app/client/impl/magic/commands/login_commands.cpp) and their pages in the default skin.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/login_commands.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/portal/portal_rig.h"
#include "base/configuration.h"
#include "app/client/impl/magic/commands/command_answers.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

class LoginCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.provideSkinBundle();
    rig.session->setSessionKey("SESSIONKEYOFTEST");
  }
  // Stored profiles: the certificate files are enough for the list.
  void storeProfiles(const std::vector<std::string>& ids) {
    boost::filesystem::create_directories(rig.data / "users");
    for (const auto& id : ids) {
      EVPPkeyPtr key = makeRsaKey(1024);
      X509Ptr cert = makeCertificate(CertSubject{id, id, {}}, key.get(), nullptr, nullptr);
      writeFile((rig.data / "users" / (id + ".crt")).string(), certToPem(cert.get()));
      writeFile((rig.data / "users" / (id + ".key")).string(), keyToPem(key.get(), "pw"));
    }
  }
  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(LoginCommandsTest, LoginFormListsTheStoredProfiles) {
  storeProfiles({"guest", "u@x.y"});
  std::vector<std::string> names;
  PromptLoginCommand::lookupDefaultUserNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"guest", "u@x.y"}));
  const auto page = rig.request("trelk://self/login/form");
  ASSERT_EQ(page.result, 1);
  EXPECT_NE(page.body.find("<option value=\"u@x.y\">u@x.y</option>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("action=\"trelk://self/login/execute\""), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("method=\"post\""), std::string::npos);
  // The web UI session id stays in the parameters, off the page.
  EXPECT_EQ(page.body.find("_session_id="), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("data-next=\"trelk://self/discover\""), std::string::npos) << page.body;
}

TEST_F(LoginCommandsTest, PrivateModeListsOnlyTheGuest) {
  const struct {
    std::vector<std::string> stored;
    std::vector<std::string> listed;
  } cases[] = {{{"guest", "u@x.y"}, {"guest"}}, {{"u@x.y"}, {}}, {{}, {}}};
  for (const auto& c : cases) {
    std::vector<std::string> names = c.stored;
    PromptLoginCommand::removeAllButGuest(names);
    EXPECT_EQ(names, c.listed);
  }
  storeProfiles({"guest", "u@x.y"});
  ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::enablePrivateMode).setFromString("true"));
  auto made = rig.context("trelk://self/login/form");
  PromptLoginCommand command;
  EXPECT_TRUE(command.execute(*made->ctx));
  EXPECT_EQ(made->ctx->params().getArrayParameters()["emails"], (std::vector<std::string>{"guest"}));
  EXPECT_EQ(made->body().find("u@x.y"), std::string::npos);
}

TEST_F(LoginCommandsTest, LoginAnswersJsonpWithTheSessionKey) {
  const auto answer = rig.request("trelk://self/login/execute?email=u%40x.y&password=pw123456&callback=cb");
  ASSERT_EQ(answer.result, 1);
  EXPECT_EQ(answer.mimeType, "application/javascript");
  Json::Value expected(Json::objectValue);
  expected["session_key"] = "SESSIONKEYOFTEST";
  EXPECT_EQ(answer.body, "cb(" + MagicJson::write(expected) + ")");
  const auto logins = rig.session->logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "u@x.y");
  EXPECT_TRUE(logins[0].force);
  EXPECT_EQ(logins[0].webPort, 0);
}

TEST_F(LoginCommandsTest, LoginInputIsCheckedUnlessForTheGuest) {
  const struct {
    const char* query;
    int event;
    const char* detail;
    const char* user;
  } cases[] = {
      {"email=u&callback=cb", Event::MISSING_PARAMETERS, "password", nullptr},
      {"password=x&callback=cb", Event::MISSING_PARAMETERS, "email", nullptr},
      {"email=u&password=&callback=cb", Event::EMPTY_PARAMETER, "password", nullptr},
      {"email=guest&callback=cb", -1, "", "guest"},
      {"email=guest%40example.net&callback=cb", -1, "", "guest"},
  };
  for (const auto& c : cases) {
    WebUiRig::resetProcessState();
    const size_t before = rig.session->logins().size();
    const auto answer = rig.request(std::string("trelk://self/login/execute?") + c.query);
    const Json::Value value = jsonpValue(answer.body, "cb");
    ASSERT_TRUE(value.isObject()) << answer.body;
    EXPECT_EQ(errorEvent(value), c.event) << c.query;
    if (c.event != -1) {
      EXPECT_EQ(value["error"]["detail"].asString(), c.detail) << c.query;
      EXPECT_EQ(rig.session->logins().size(), before) << c.query;
    } else {
      ASSERT_EQ(rig.session->logins().size(), before + 1) << c.query;
      EXPECT_EQ(rig.session->logins().back().user, c.user);
    }
  }
}

TEST_F(LoginCommandsTest, FailedLoginWithoutCodeIsGenericAndNoCallbackStartsWithAParenthesis) {
  rig.session->scriptLogin(false, 0);
  const auto answer = rig.request("trelk://self/login/execute?email=u&password=pw.json");
  EXPECT_EQ(answer.body.compare(0, 1, "("), 0) << answer.body;
  EXPECT_EQ(errorEvent(jsonpValue(answer.body, "")), Event::GENERIC_LOGIN_FAIL) << answer.body;
  rig.session->scriptLogin(false, Event::CERT_INVALID_PSW);
  const auto revoked = rig.request("trelk://self/login/execute?email=u&password=pw&url=http%3A%2F%2Fh%2Fx.json");
  EXPECT_EQ(errorEvent(jsonpValue(revoked.body, "")), Event::CERT_INVALID_PSW) << revoked.body;
}

TEST_F(LoginCommandsTest, LogoutEndsTheSessionAndRedirectsOrShowsTheLoginLink) {
  int event = 0;
  ASSERT_TRUE(rig.session->login("u", "", event, false, nullptr, 0));
  const auto page = rig.request("trelk://self/logout");
  EXPECT_EQ(rig.session->logouts(), 1);
  EXPECT_FALSE(rig.session->isLoggedIn());
  EXPECT_NE(page.body.find("href=\"trelk://self/login/form\""), std::string::npos) << page.body;
  // Not logged in: nothing to end, the page all the same.
  const auto again = rig.request("trelk://self/logout");
  EXPECT_EQ(rig.session->logouts(), 1);
  EXPECT_NE(again.body.find("Logged out"), std::string::npos);
  const auto redirect = rig.request("trelk://self/logout?url=https%3A%2F%2Fexample.org%2F");
  EXPECT_NE(redirect.body.find("url=https://example.org/"), std::string::npos) << redirect.body;
}

TEST(LoginWithPortalTest, LoginWithoutProfileCreatesItAndLogsInAgain) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    portal.reply("/service/register", 200, "0\nok\n@PEM@");
    auto& rig = portal.rig;
    rig.session->setSessionKey("SESSIONKEYOFTEST");
    rig.session->scriptLogin(false, Event::CERT_ID_NOT_FOUND);
    const auto answer = rig.request("trelk://self/login/execute?email=u%40x.y&password=pw123456&callback=cb");
    EXPECT_EQ(jsonpValue(answer.body, "cb")["session_key"].asString(), "SESSIONKEYOFTEST") << answer.body;
    EXPECT_EQ(portal.requests().size(), 1u);
    const auto logins = rig.session->logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_TRUE(logins[0].force && logins[1].force);
    EXPECT_EQ(portal.filesIn("users"), (std::vector<std::string>{"u_at_x.y.crt", "u_at_x.y.key"}));

    // The portal's refusal reaches the answer with its own message.
    portal.reply("/service/register", 200, "7\nno such user");
    rig.session->scriptLogin(false, Event::CERT_ID_NOT_FOUND);
    const auto refused = rig.request("trelk://self/login/execute?email=v%40x.y&password=pw123456&callback=cb");
    const Json::Value value = jsonpValue(refused.body, "cb");
    EXPECT_EQ(errorEvent(value), Event::PORTAL_LOGIN_FAILURE) << refused.body;
    EXPECT_EQ(value["error"]["detail"].asString(), "The server operation failed: no such user (error code 7)");
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

// Covers the profile, sign-up and reset commands (app/client/impl/magic/commands/profile_commands.cpp)
// and their pages in the default skin; the actions against the scripted portal in a network
// namespace, so that their reachability probes meet only the test's listener.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/magic/commands/profile_commands.h"
#include "app/client/impl/portal/portal_rig.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Requests the install, invite, sign-up and reset pages through the web UI rig and checks the HTML
// or JSONP that comes back. The form tests need only the skin. The action tests run in a network
// namespace with a PortalRig, which gives scripted replies and records what it was sent. They set
// a reply, send the command, then compare the answer, the recorded request and the profile files
// in the users directory. A reply holds until the next one for its path, so the order of the steps
// matters.
const char* const kForm = "application/x-www-form-urlencoded";

// The title the error page shows for an event.
std::string errorTitle(int event) {
  // Looking the title up by event keeps its wording out of the tests. Callers escape it before
  // searching, because the page holds it as HTML.
  std::string title;
  std::string body;
  (void)detailedMessage(event, title, body, "", "", "");
  return title;
}

class ProfileFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { rig.provideSkinBundle(); }
  WebUiRig rig{WebUiRig::Skins::kNone};
};

// Install, invite and existing-user forms all post to the same install action; only sign-up has
// its own.
TEST_F(ProfileFormsTest, FormsNameTheirActionPasswordRuleAndPreviousPage) {
  const struct {
    const char* url;
    const char* action;
    const char* prev;
  } cases[] = {
      {"trelk://self/install/form?token=T&email=a%40b.c", "trelk://self/install/execute", "/install/form?_session_id="},
      {"trelk://self/invite/form?token=T&email=a%40b.c", "trelk://self/install/execute", "/invite/form?_session_id="},
      {"trelk://self/install/existing/form", "trelk://self/install/execute", "trelk://self/install/existing/form<"},
      {"trelk://self/install/signup", "trelk://self/install/signup/execute", "trelk://self/install/signup<"},
  };
  for (const auto& c : cases) {
    const auto page = rig.request(c.url);
    ASSERT_EQ(page.result, 1) << c.url;
    EXPECT_NE(page.body.find(std::string("action=\"") + c.action + "\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("minlength=\"6\""), std::string::npos) << c.url;
    // Where the expected text ends in <, the closing tag must follow directly, so the previous
    // page carries no query. The token forms are matched only up to the session id, whose value is
    // not fixed.
    EXPECT_NE(page.body.find(std::string("id=\"prev\">") + c.prev), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("type=\"password\" value"), std::string::npos);
  }
}

// Each URL leaves out one of the two parameters. The request still counts as answered with result
// 1; the error is told in the page, which then has no form.
TEST_F(ProfileFormsTest, ProfileFormsNeedTokenAndEmail) {
  for (const char* url : {"trelk://self/install/form?email=a", "trelk://self/invite/form?token=T"}) {
    const auto page = rig.request(url);
    ASSERT_EQ(page.result, 1);
    EXPECT_NE(page.body.find(htmlEscape(errorTitle(Event::MISSING_PARAMETERS))), std::string::npos) << page.body;
    EXPECT_EQ(page.body.find("<form"), std::string::npos);
  }
}

TEST(ProfileActionsTest, SignupChecksInputAsksThePortalAndTellsAMissingInternet) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    auto& rig = portal.rig;
    // Neither portal nor probe answer.
    const auto offline = rig.post("trelk://self/install/signup/execute?callback=cb", "email=a%40b.c&password=p%26wxyz",
                                  kForm);
    // The portal has not been started yet, and the namespace keeps the probe from reaching a real
    // network.
    EXPECT_EQ(errorEvent(jsonpValue(offline.body, "cb")), Event::NO_INTERNET_ACCESS) << offline.body;
    // Five characters, one below the minimum of six. The portal is still down, so getting this
    // event instead of NO_INTERNET_ACCESS shows that the input is checked before anything is sent.
    const auto shortPassword = rig.post("trelk://self/install/signup/execute?callback=cb", "email=a&password=12345", kForm);
    const Json::Value tooShort = jsonpValue(shortPassword.body, "cb");
    EXPECT_EQ(errorEvent(tooShort), Event::PASSWORD_TOO_SHORT) << shortPassword.body;
    EXPECT_EQ(tooShort["error"]["detail"].asString(), "6");
    const auto missing = rig.post("trelk://self/install/signup/execute?callback=cb", "email=a", kForm);
    EXPECT_EQ(errorEvent(jsonpValue(missing.body, "cb")), Event::MISSING_PARAMETERS) << missing.body;

    ASSERT_TRUE(portal.start());
    // The first line of the reply is the status: 0 is success here, and 2 further down becomes
    // INVALID_EMAIL_ADDRESS.
    portal.reply("/service/signup", 200, "0\nok");
    const auto ok = rig.post("trelk://self/install/signup/execute?callback=cb", "email=a%40b.c&password=p%26wxyz", kForm);
    EXPECT_TRUE(jsonpValue(ok.body, "cb")["signup"].asBool()) << ok.body;
    const auto sent = portal.requests().at(0).body;
    // The password decodes to p&wxyz, exactly six characters. It must be encoded again on the way
    // to the portal, or its & would split the form field.
    const std::string prefix = "email=a%40b.c&password=p%26wxyz&sessionid=";
    ASSERT_EQ(sent.compare(0, prefix.size(), prefix), 0) << sent;
    // The id has no fixed value to compare with, so only its length and its alphabet are checked.
    const std::string sessionId = sent.substr(prefix.size());
    EXPECT_EQ(sessionId.size(), 32u);
    EXPECT_EQ(sessionId.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);

    portal.reply("/service/signup", 200, "2\nbad");
    // The post is repeated until the new reply shows. The password pw1234 is long enough, so the
    // refusal can only come from the portal.
    ASSERT_TRUE(waitUntil([&] {
      const auto refused = rig.post("trelk://self/install/signup/execute?callback=cb", "email=x&password=pw1234", kForm);
      return errorEvent(jsonpValue(refused.body, "cb")) == Event::INVALID_EMAIL_ADDRESS;
    }));
  });
}

TEST(ProfileActionsTest, CreateProfileTakesTheExistingUserPathWithoutToken) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    portal.reply("/service/register", 200, "0\nok\n@PEM@");
    auto& rig = portal.rig;
    // An empty token is treated like none: the request checked below goes out without a token
    // field.
    const auto answer =
        rig.post("trelk://self/install/execute?callback=cb", "email=a%40b.c&password=pw123456&token=", kForm);
    Json::Value expected(Json::objectValue);
    expected["profile_created"] = true;
    // Compares the whole object, so any additional member in the answer would fail as well.
    EXPECT_EQ(jsonpValue(answer.body, "cb"), expected) << answer.body;
    // A rfind from position 0 that returns 0 means "starts with"; the check stops at csr= because
    // what follows is not fixed.
    EXPECT_EQ(portal.requests().at(0).body.rfind("password=pw123456&email=a%40b.c&csr=", 0), 0u);
    const auto logins = rig.session->logins();
    // Creating the profile also logs the user in, once and without force.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].force);
    // The file names are made from the email, with @ written as _at_.
    EXPECT_EQ(portal.filesIn("users"), (std::vector<std::string>{"a_at_b.c.crt", "a_at_b.c.key"}));

    const auto invited =
        rig.post("trelk://self/install/execute?callback=cb", "email=i%40b.c&password=pw123456&token=TK", kForm);
    EXPECT_EQ(jsonpValue(invited.body, "cb"), expected) << invited.body;
    // With a token, the field goes between password and email.
    EXPECT_EQ(portal.requests().at(1).body.rfind("password=pw123456&token=TK&email=i%40b.c&csr=", 0), 0u);

    portal.reply("/service/register", 200, "7\nno such user");
    ASSERT_TRUE(waitUntil([&] {
      const auto refused =
          rig.post("trelk://self/install/execute?callback=cb", "email=n%40b.c&password=pw123456", kForm);
      return errorEvent(jsonpValue(refused.body, "cb")) == Event::PORTAL_LOGIN_FAILURE;
    }));

    // A reset the portal refuses while the probe reaches it is the portal's failure; the profile stays.
    portal.reply("/reset/", 503, "");
    ASSERT_TRUE(waitUntil([&] {
      const auto refused = rig.request("trelk://self/reset?email=a%40b.c");
      return refused.body.find(htmlEscape(errorTitle(Event::PORTAL_LOGIN_FAILURE))) != std::string::npos;
    }));
    EXPECT_EQ(portal.filesIn("users").size(), 4u);
  });
}

TEST(ProfileActionsTest, ResetRemovesTheProfileOnlyWhenThePortalTookTheRequest) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    // The portal answers but the probe's target does not, so the 503 below is reported as
    // NO_INTERNET_ACCESS, whereas the same reply with a reachable probe gives
    // PORTAL_LOGIN_FAILURE.
    ASSERT_TRUE(portal.start(PortalRig::Probe::kClosed));
    portal.reply("/service/register", 200, "0\nok\n@PEM@");
    auto& rig = portal.rig;
    ASSERT_EQ(rig.post("trelk://self/install/execute?callback=cb", "email=a%40b.c&password=pw123456", kForm).result, 1);
    ASSERT_EQ(portal.filesIn("users").size(), 2u);

    // The portal refuses and the probe finds no internet: the profile stays.
    portal.reply("/reset/", 503, "");
    const auto down = rig.request("trelk://self/reset?email=a%40b.c");
    EXPECT_NE(down.body.find(htmlEscape(errorTitle(Event::NO_INTERNET_ACCESS))), std::string::npos) << down.body;
    EXPECT_EQ(portal.filesIn("users").size(), 2u);

    portal.reply("/reset/", 200, "");
    const auto up = rig.request("trelk://self/reset?email=a%40b.c");
    EXPECT_NE(up.body.find("Check your mail"), std::string::npos) << up.body;
    // Both the certificate and the key file go, and only after the portal has answered 200.
    EXPECT_TRUE(portal.filesIn("users").empty());
    // Takes the latest request, since registration and the refused reset came before it.
    EXPECT_EQ(portal.requests().back().body, "email=a%40b.c");

    const auto missing = rig.request("trelk://self/reset");
    EXPECT_NE(missing.body.find(htmlEscape(errorTitle(Event::MISSING_PARAMETERS))), std::string::npos);
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

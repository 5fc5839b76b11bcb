// Covers what the account commands and the portal client (app/client/impl/magic/commands/,
// app/client/impl/portal/) log: with every level and category on, no password and no session
// key reaches a log line or a page.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/portal/portal_facade.h"
#include "app/client/impl/portal/portal_rig.h"
#include "support/capture_log.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Sends known passwords through login, sign-up, profile creation, device creation and reset
// against a portal with scripted replies, then searches the captured log and the collected pages
// for them. Replies are set before the request that needs them, and log capture starts before the
// first command. The session key is looked for in the log.
const char* const kForm = "application/x-www-form-urlencoded";
const char* const kSessionKey = "SESSIONKEYSECRET7";
// Each password used below must be listed here, or the final search passes over it. Distinct texts
// let a failure message tell which step let one through.
const char* const kPasswords[] = {"LoginSecret01", "SignupSecret02", "CreateSecret03", "TokenSecret04",
                                  "DeviceSecret05", "PortalSecret06", "ShortS"};

TEST(AccountSecretsTest, NoPasswordOrSessionKeyIsLoggedOrShown) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    auto& rig = portal.rig;
    rig.session->setSessionKey(kSessionKey);
    ScopedCaptureLog log;
    Log::enableString("*.all", __FILE__, __LINE__);
    std::vector<std::string> pages;

    portal.reply("/service/register", 200, "0\nok\n@PEM@");
    // The missing certificate makes the first login turn to the portal, whose register reply is
    // set just above; that is why the first recorded portal request carries LoginSecret01.
    rig.session->scriptLogin(false, Event::CERT_ID_NOT_FOUND);
    const auto login = rig.request("trelk://self/login/execute?email=u%40x.y&password=LoginSecret01&callback=cb");
    // The callback answer hands the session key to its caller, so this body is not among the pages
    // collected.
    EXPECT_EQ(jsonpValue(login.body, "cb")["session_key"].asString(), kSessionKey);
    pages.push_back(rig.request("trelk://self/login/form").body);
    pages.push_back(rig.post("trelk://self/login/execute", "email=u%40x.y&password=LoginSecret01&url=x", kForm).body);

    portal.reply("/service/signup", 200, "0\nok");
    pages.push_back(rig.post("trelk://self/install/signup/execute", "email=s%40x.y&password=SignupSecret02", kForm).body);
    pages.push_back(rig.post("trelk://self/install/signup/execute", "email=s%40x.y&password=ShortS", kForm).body);
    pages.push_back(rig.post("trelk://self/install/execute", "email=c%40x.y&password=CreateSecret03", kForm).body);
    pages.push_back(
        rig.post("trelk://self/install/execute", "email=t%40x.y&password=TokenSecret04&token=TK", kForm).body);
    // Registration now answers 7 where it answered 0 before, so the refused outcome is searched
    // for the password as well.
    portal.reply("/service/register", 200, "7\nrefused");
    pages.push_back(rig.post("trelk://self/install/execute", "email=r%40x.y&password=CreateSecret03", kForm).body);
    portal.reply("/service/device", 200, "0\nok\nhostX\n-\n@PEM@");
    PortalFacade facade(PortalRig::kPortalHost);
    int ec = 0;
    // The device call takes two passwords and bypasses the web commands, so it yields no page and
    // only the log can show them.
    std::string msg;
    std::string hostname;
    EXPECT_TRUE(facade.createDevice("d@x.y", "DeviceSecret05", "PortalSecret06", "cam", hostname, ec, msg)) << msg;
    portal.reply("/reset/", 200, "");
    pages.push_back(rig.request("trelk://self/reset?email=c%40x.y").body);
    pages.push_back(rig.request("trelk://self/logout").body);

    ASSERT_TRUE(log->flush());
    // Finding this line proves that the capture received output of these commands; on an empty log
    // the absence checks below would pass without showing anything.
    EXPECT_TRUE(log->waitFor("Submitting CSR: ["));
    for (const char* secret : kPasswords) {
      EXPECT_TRUE(log->absent(secret)) << secret;
      for (const auto& page : pages) EXPECT_EQ(page.find(secret), std::string::npos) << secret << "\n" << page;
    }
    EXPECT_TRUE(log->absent(kSessionKey));
    // The requests carried them all the same.
    EXPECT_NE(portal.requests().at(0).body.find("LoginSecret01"), std::string::npos);
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

// Covers the portal client (app/client/impl/portal/): its form posts, reply handling and the
// profile files it leaves, against a scripted HTTPS portal in a network namespace.
#include <gtest/gtest.h>

#include <string>

#include "app/client/impl/portal/portal_facade.h"
#include "app/client/impl/portal/portal_rig.h"
#include "support/capture_log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// Each scenario with a portal scripts the answer of a path through PortalRig::reply, makes one
// facade call, and then judges the returned flag, event code and message. It also checks the form
// bodies the peer recorded and the files left in the users or devices folder. The answer has to be
// written before the call, because the rig hands it to the peer process as a file. Bodies run
// inside a network namespace, where the portal's host name maps to loopback. The last two tests
// run outside it, since they expect no request to go out.
const char* const kSignup = "/service/signup";
const char* const kRegister = "/service/register";
const char* const kDevice = "/service/device";
const char* const kReset = "/reset/";

// The 2>&1 folds the tool's error text into the returned string, so a failed expectation can print
// the reason. Callers judge success by status, not by the text.
std::string openssl(const std::string& args, int& status) { return runCommand("openssl " + args + " 2>&1", status); }

// The form field of a body, decoded.
std::string formField(const std::string& body, const std::string& name) {
  std::map<std::string, std::string> fields;
  (void)HttpUtils::parseQueryString(body, fields, true);
  // An absent field comes back as an empty string, because operator[] inserts one. The parse
  // result can therefore be ignored: a missing field shows up later as a failed comparison or a
  // failed openssl run.
  return fields[name];
}

// The first line of a reply is the status and the second the message; status 0 alone succeeds. On
// success, and for the unknown status 9, the code is still INTERNAL_ERROR although the test starts
// from -1, so the facade sets that default itself before the reply is parsed.
TEST(PortalFacadeTest, SignupPostsItsFormAndReadsThePortalsStatus) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    PortalFacade facade(PortalRig::kPortalHost);
    // Letters need no percent-encoding, so the id can be appended unchanged to the expected body
    // below.
    const std::string sessionId(32, 'q');
    const struct {
      int httpStatus;
      const char* body;
      bool ok;
      int ec;
      const char* msg;
    } cases[] = {
        {200, "0\nok", true, Event::INTERNAL_ERROR, "ok"},
        {200, "2\nbad", false, Event::INVALID_EMAIL_ADDRESS, "bad"},
        {200, "3\ntaken", false, Event::EMAIL_ADDRESS_IN_USE, "taken"},
        {200, "4\ndown", false, Event::SYSTEM_ERROR, "down"},
        {200, "5\ndown", false, Event::SYSTEM_ERROR, "down"},
        {200, "1\ninternal", false, Event::INTERNAL_ERROR, "internal"},
        {200, "9\nodd", false, Event::INTERNAL_ERROR, "odd"},
        {200, "x", false, Event::PORTAL_LOGIN_FAILURE, ""},
        {500, "0\nok", false, Event::INTERNAL_ERROR, "Empty response from server."},
        {200, "", false, Event::INTERNAL_ERROR, "Empty response from server."},
    };
    for (const auto& c : cases) {
      portal.reply(kSignup, c.httpStatus, c.body);
      // No case expects -1, so a path that forgets to set the code is noticed.
      int ec = -1;
      std::string msg;
      EXPECT_EQ(facade.signup("a@b.c", "p&w", ec, msg, sessionId), c.ok) << c.body;
      EXPECT_EQ(ec, c.ec) << c.body;
      EXPECT_EQ(msg, c.msg) << c.body;
    }
    const auto requests = portal.requests();
    // One request per case, the 500 and the empty body included, so a failed answer is not
    // retried.
    ASSERT_EQ(requests.size(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(requests[0].path, kSignup);
    // Encoding matters here: the & of the password p&w travels as %26, otherwise the portal would
    // read "w" as a separate field. The comparison also fixes the order of the fields.
    EXPECT_EQ(requests[0].body, "email=a%40b.c&password=p%26w&sessionid=" + sessionId);
    // Without a session id the field is left out.
    int ec = 0;
    std::string msg;
    (void)facade.signup("a@b.c", "pw", ec, msg, "");
    EXPECT_EQ(portal.requests().back().body, "email=a%40b.c&password=pw");
  });
}

// The key password and the portal password differ on purpose, so that a mix-up of the two shows
// either in the posted form or in the key file.
TEST(PortalFacadeTest, ExistingUserProfileStoresTheSignedCertificateBesideItsKey) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    // The peer replaces @PEM@ with a certificate made from the request it just received, which is
    // what lets the key comparison at the end hold.
    portal.reply(kRegister, 200, "0\nok\n@PEM@");
    PortalFacade facade(PortalRig::kPortalHost);
    int ec = -1;
    std::string msg;
    ASSERT_TRUE(facade.createClientProfileExistingUser("a@b.c", "KEYPASSWORD", "PORTALPASSWORD", ec, msg)) << msg;
    // A created profile sets the code to 0, unlike signup, which leaves INTERNAL_ERROR on success.
    EXPECT_EQ(ec, 0);
    const auto request = portal.requests().at(0);
    EXPECT_EQ(request.path, kRegister);
    // rfind with position 0 is a starts-with check. The request's text depends on the key, so the
    // body can be compared up to "csr=" and no further.
    EXPECT_EQ(request.body.rfind("password=PORTALPASSWORD&email=a%40b.c&csr=", 0), 0u) << request.body;
    writeFile(portal.peerFile("sent.csr"), formField(request.body, "csr"));
    int status = 0;
    // With -verify openssl checks the request's signature against the public key inside it, so a
    // csr damaged by the form encoding fails here.
    const std::string verify = openssl("req -verify -noout -text -in " + portal.peerFile("sent.csr"), status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_NE(verify.find("a@b.c"), std::string::npos) << verify;

    // The @ of the address becomes "_at_" in the file name. The list is sorted and compared whole,
    // so a leftover request or temporary file would fail it too.
    EXPECT_EQ(portal.filesIn("users"), (std::vector<std::string>{"a_at_b.c.crt", "a_at_b.c.key"}));
    const std::string key = portal.userFile("a_at_b.c.key");
    const std::string keyPub = openssl("pkey -in " + key + " -passin pass:KEYPASSWORD -pubout", status);
    EXPECT_EQ(status, 0) << keyPub;
    (void)openssl("pkey -in " + key + " -passin pass:PORTALPASSWORD -pubout", status);
    // An unencrypted key would open whatever password is passed, so this failure and the next one
    // also show that the key on disk is encrypted.
    EXPECT_NE(status, 0);
    (void)openssl("pkey -in " + key + " -passin pass: -pubout", status);
    EXPECT_NE(status, 0);
    const std::string certPub = openssl("x509 -in " + portal.userFile("a_at_b.c.crt") + " -noout -pubkey", status);
    EXPECT_EQ(status, 0);
    // Both commands print the public key in the same PEM form, so equal text means that the
    // certificate belongs to the stored key.
    EXPECT_EQ(keyPub, certPub);
  });
}

// The code tells how far the reply got: a bad status or too few lines give PORTAL_LOGIN_FAILURE,
// while a missing certificate, an empty body or an HTTP error give CERT_SIGNING_ERROR. The last
// case carries a body that would succeed with status 200, so the HTTP status is decisive there.
TEST(PortalFacadeTest, FailedProfileRepliesLeaveNoFileBehind) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    const struct {
      int httpStatus;
      const char* body;
      int ec;
      std::string msg;
    } cases[] = {
        {200, "7\nno such user", Event::PORTAL_LOGIN_FAILURE, "The server operation failed: no such user (error code 7)"},
        {200, "0\nok", Event::PORTAL_LOGIN_FAILURE,
         "The signing server returned a malformed response (expected 3 fields, got 2)"},
        {200, "0\nok\nnot a certificate", Event::CERT_SIGNING_ERROR,
         "The signing server returned a malformed response (missing certificate): [0\nok\nnot a certificate]"},
        {200, "", Event::CERT_SIGNING_ERROR, "Empty response from server."},
        {500, "0\nok\n@PEM@", Event::CERT_SIGNING_ERROR, "Error submitting certificate request"},
    };
    PortalFacade facade(PortalRig::kPortalHost);
    for (const auto& c : cases) {
      portal.reply(kRegister, c.httpStatus, c.body);
      int ec = -1;
      std::string msg;
      EXPECT_FALSE(facade.createClientProfileExistingUser("a@b.c", "pw123456", "pw123456", ec, msg)) << c.body;
      EXPECT_EQ(ec, c.ec) << c.body;
      EXPECT_EQ(msg, c.msg) << c.body;
      // Checked inside the loop, so that a leftover file is blamed on the reply that caused it.
      EXPECT_TRUE(portal.filesIn("users").empty()) << c.body;
    }
  });
}

// A header failure gives CERT_SIGNING_ERROR here, whereas the existing-user call turns its header
// failures into PORTAL_LOGIN_FAILURE.
TEST(PortalFacadeTest, TokenProfileSendsTokenAndKeepsSigningErrorOnABadReply) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    PortalFacade facade(PortalRig::kPortalHost);
    portal.reply(kRegister, 200, "0");
    int ec = -1;
    std::string msg;
    EXPECT_FALSE(facade.createClientProfile("a@b.c", "pw 123", "T/1", ec, msg));
    EXPECT_EQ(ec, Event::CERT_SIGNING_ERROR);
    EXPECT_EQ(msg, "The signing server returned a malformed response (missing header - only found 1 fields)");
    EXPECT_TRUE(portal.filesIn("users").empty());
    // The space must travel as %20 and the slash of the token as %2F. The token sits between
    // password and email.
    EXPECT_EQ(portal.requests().at(0).body.rfind("password=pw%20123&token=T%2F1&email=a%40b.c&csr=", 0), 0u);

    portal.reply(kRegister, 200, "0\nok\n@PEM@");
    // The same facade object succeeds right after the failure, so a bad reply leaves nothing
    // behind that blocks the next attempt.
    ASSERT_TRUE(facade.createClientProfile("a@b.c", "pw 123", "T/1", ec, msg)) << msg;
    EXPECT_EQ(portal.filesIn("users"), (std::vector<std::string>{"a_at_b.c.crt", "a_at_b.c.key"}));
  });
}

TEST(PortalFacadeTest, DeviceProfileEndsUnderThePortalsHostName) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    PortalFacade facade(PortalRig::kPortalHost);
    // A device reply has five lines: the third is the host name that names the files, and the
    // certificate comes last, at index 4.
    portal.reply(kDevice, 200, "0\nok\nhostX\n-\n@PEM@");
    int ec = -1;
    std::string msg;
    std::string hostname;
    ASSERT_TRUE(facade.createDevice("a@b.c", "keypw", "portalpw", "my cam", hostname, ec, msg)) << msg;
    EXPECT_EQ(hostname, "hostX");
    EXPECT_EQ(portal.filesIn("devices"), (std::vector<std::string>{"hostX.crt", "hostX.key"}));
    EXPECT_EQ(portal.requests().at(0).body.rfind(
                  "operation=create_notoken&password=portalpw&email=a%40b.c&description=my%20cam&csr=", 0),
              0u);

    // A name that is no file name stays inside the folder, and nothing stays under the random name.
    portal.reply(kDevice, 200, "0\nok\n../../evil\n-\n@PEM@");
    // Cleared so that hostX from the first reply is not handed into the second call.
    hostname.clear();
    const bool made = facade.createDevice("a@b.c", "keypw", "portalpw", "cam2", hostname, ec, msg);
    // The call may either refuse the name or succeed. If it refuses, the files of the first device
    // are all that may be in the folder.
    for (const auto& name : portal.filesIn("devices")) {
      EXPECT_TRUE(name.rfind("hostX.", 0) == 0 || made) << name;
    }
    // From <data>/devices the name ../../evil resolves to the parent of <data>, which the next
    // line checks; this one covers a single step up.
    EXPECT_FALSE(portal.exists((portal.rig.data / "evil.crt").string()));
    EXPECT_FALSE(portal.exists((portal.rig.data.path().parent_path() / "evil.crt").string()));

    portal.reply(kDevice, 200, "20\nrefused");
    EXPECT_FALSE(facade.createDevice("a@b.c", "keypw", "portalpw", "cam3", hostname, ec, msg));
    // A refusal has its own code here, not the PORTAL_LOGIN_FAILURE of the user profile calls.
    EXPECT_EQ(ec, Event::DEVICE_REGISTRATION_FAILED);
  });
}

// The outcome of the call is ignored, because what counts is where files land. Joined to
// <data>/users, the address ../../x would point to the parent of <data>, so both that folder and
// <data> are checked.
TEST(PortalFacadeTest, ProfileFileNamesFromEmailsStayInTheUsersFolder) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    portal.reply(kRegister, 200, "0\nok\n@PEM@");
    PortalFacade facade(PortalRig::kPortalHost);
    int ec = -1;
    std::string msg;
    (void)facade.createClientProfileExistingUser("../../x", "pw123456", "pw123456", ec, msg);
    EXPECT_FALSE(portal.exists((portal.rig.data / "x.crt").string()));
    EXPECT_FALSE(portal.exists((portal.rig.data / "x.tpk").string()));
    EXPECT_FALSE(portal.exists((portal.rig.data.path().parent_path() / "x.tpk").string()));
    EXPECT_FALSE(portal.exists((portal.rig.data.path().parent_path() / "x.key").string()));
    for (const auto& name : portal.filesIn("users")) EXPECT_EQ(name.find('/'), std::string::npos);
  });
}

// The order is the point: the local certificate and key may go only after a successful answer,
// otherwise a refused reset would cost the user a working profile.
TEST(PortalFacadeTest, PasswordResetRemovesTheProfileOnlyOnceThePortalAnswered) {
  runInNetworkNamespace(PortalRig::namespaceOptions(), [] {
    PortalRig portal;
    ASSERT_TRUE(portal.start());
    portal.reply(kRegister, 200, "0\nok\n@PEM@");
    PortalFacade facade(PortalRig::kPortalHost);
    int ec = -1;
    std::string msg;
    ASSERT_TRUE(facade.createClientProfileExistingUser("a@b.c", "pw123456", "pw123456", ec, msg)) << msg;
    // The portal refuses: no mail comes, the profile stays.
    portal.reply(kReset, 503, "");
    EXPECT_FALSE(facade.requestPasswordReset("a@b.c"));
    EXPECT_EQ(portal.filesIn("users").size(), 2u);
    // An empty body with status 200 is enough here, although signup and certificate requests treat
    // an empty body as a failure.
    portal.reply(kReset, 200, "");
    EXPECT_TRUE(facade.requestPasswordReset("a@b.c"));
    EXPECT_TRUE(portal.filesIn("users").empty());
    EXPECT_EQ(portal.requests().back().body, "email=a%40b.c");
  });
}

TEST(PortalFacadeTest, NoPasswordGoesOverPlainHttp) {
  WebUiRig rig;
  PortalSettings settings = PortalSettings::fromConfiguration();
  settings.scheme = "http://";
  PortalFacade facade("127.0.0.1:1", settings);
  ScopedCaptureLog log;
  int ec = 0;
  std::string msg;
  // A refused connection to port 1 would return false as well, so the log line below is what shows
  // that the scheme check stopped the request.
  EXPECT_FALSE(facade.signup("a@b.c", "pw", ec, msg, ""));
  EXPECT_TRUE(log->waitFor("Portal scheme is not https, request not sent: http://127.0.0.1:1/service/signup"));
}

// The marker values "v" and "u" must survive, so the outputs are left untouched when the answer is
// false. The .invalid domain is reserved and never resolves, so the call cannot depend on a
// reachable host.
TEST(PortalFacadeTest, CheckForUpdateAsksNothing) {
  PortalFacade facade("portal.invalid", PortalSettings{});
  std::string version = "v";
  std::string url = "u";
  EXPECT_FALSE(facade.checkForUpdate("1.0.0", version, url));
  EXPECT_EQ(version, "v");
  EXPECT_EQ(url, "u");
}

}  // namespace
}  // namespace test
}  // namespace trelk

// Covers "/discover" and "/discover_acl" of app/client/impl/magic/commands/discovery_commands.cpp
// with the python3 discovery responder playing the LAN's devices, in a network namespace of the
// test's.
#include <gtest/gtest.h>

#include "app/client/impl/magic/commands/discovery_commands.h"
#include "app/client/impl/magic/commands/page_test_support.h"
#include "app/client/impl/magic/magic_history.h"
#include "support/network_namespace.h"
#include "util/discovery/discovery_responder.h"
#include "util/stun/nat_test_support.h"

namespace trelk {
namespace test {
namespace {

// The page's parameters as a test skin shows them.
const char* const kParams =
    "@foreach d (${devices}) {${d},}|@foreach h (${history}) {${h},}|${homepage}|${title}|${acl}";

// Inside the namespace child: the web UI on the default skin, the history reset, discovery
// searching `port` for a short while (long enough for a responder's answers under load; a search
// where nothing answers may be shorter: every page waits it out).
class DiscoverScope {
 public:
  explicit DiscoverScope(uint16_t port, int searchMs = 400) {
    (void)Singleton<MagicHistory>::accessInstance(true);
    rig.provideSkinBundle();
    setKey(configkey::uDevicePort, std::to_string(port));
    setKey(configkey::localDiscoveryTimeout, std::to_string(searchMs));
    writeSkinTemplate(rig, "params", "discover.tpt", kParams);
  }
  ~DiscoverScope() {
    EXPECT_TRUE(stun::test::drainSharedIo());
    (void)Singleton<MagicHistory>::accessInstance(true);
  }
  MagicHistory& history() { return *Singleton<MagicHistory>::accessInstance(false); }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST(DiscoverPages, ListTheDevicesTheHomePageAndTheRecentHosts) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    TempDir dir;
    DiscoveryResponder responder(dir, "lan");
    ASSERT_TRUE(responder.start({{"dev-b"}, {"dev-a"}}, 0, "127.0.0.1"));
    DiscoverScope scope(responder.port());
    for (int i = 1; i <= 7; ++i) scope.history().visitHost("h" + std::to_string(i));
    writeFile(inDir(scope.rig.data, "homepage.txt"), "http://home.example/start\n");
    EXPECT_EQ(scope.rig.request("params://self/discover").body,
              "dev-a,dev-b,|h7,h6,h5,h4,h3,|params://home.example/start|Available local devices|");
    // Any path without a command shows the same page.
    EXPECT_EQ(scope.rig.request("params://self/nowhere").body,
              "dev-a,dev-b,|h7,h6,h5,h4,h3,|params://home.example/start|Available local devices|");
  });
}

TEST(DiscoverPages, NothingFoundAndNoHistoryGiveEmptyArraysAndNoHomePage) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    // A port where nothing answers.
    DiscoverScope scope(static_cast<uint16_t>(stun::test::freePorts().first), 50);
    auto made = scope.rig.context("trelk://self/discover");
    ASSERT_TRUE(DiscoverCommand().execute(*made->ctx));
    MagicParameters& params = made->ctx->params();
    EXPECT_EQ(params.getArrayParameters().at("devices"), std::vector<std::string>());
    EXPECT_EQ(params.getArrayParameters().at("history"), std::vector<std::string>());
    EXPECT_FALSE(params.isset("homepage"));
    EXPECT_EQ(made->mime(), "text/html");
    EXPECT_NE(made->body().find("<ul id=\"devices\">\n</ul>"), std::string::npos) << made->body();
    EXPECT_EQ(made->body().find("id=\"homepage\""), std::string::npos);
    // A home page the request names itself gets no link; the read one does.
    const std::string forged = scope.rig.request("trelk://self/discover?homepage=javascript:alert(1)").body;
    EXPECT_EQ(forged.find("id=\"homepage\""), std::string::npos) << forged;
    writeFile(inDir(scope.rig.data, "homepage.txt"), "http://home.example/");
    EXPECT_NE(scope.rig.request("trelk://self/discover").body.find(
                  "<a id=\"homepage\" href=\"trelk://home.example/\">trelk://home.example/</a>"),
              std::string::npos);
    // Over the hosted front the links take its scheme, the home page's and the recent hosts' alike.
    scope.history().visitHost("lamp.example");
    const std::string hosted = scope.rig.request("http://127.0.0.1:8080/trelk/hosted_plugin/discover").body;
    EXPECT_NE(hosted.find("<a id=\"homepage\" href=\"http://home.example/\">"), std::string::npos) << hosted;
    EXPECT_NE(hosted.find("href=\"http://lamp.example/\""), std::string::npos) << hosted;
    EXPECT_EQ(hosted.find("trelk://"), std::string::npos) << hosted;
    EXPECT_NE(scope.rig.request("trelk://self/discover").body.find("href=\"trelk://lamp.example/\""), std::string::npos);
  });
}

TEST(DiscoverPages, TheAclPageIsForLoggedInUsersAndItsMarkStaysOnIt) {
  runInNetworkNamespace(NetworkNamespaceOptions(), [] {
    TempDir dir;
    DiscoveryResponder responder(dir, "lan");
    ASSERT_TRUE(responder.start({{"dev-a"}}, 0, "127.0.0.1"));
    DiscoverScope scope(responder.port());
    // Not logged in: the login form, coming back here; no search.
    const auto login = scope.rig.request("trelk://self/discover_acl");
    EXPECT_NE(login.body.find("<input type=\"hidden\" name=\"url\" value=\"/discover_acl\">"), std::string::npos)
        << login.body;
    EXPECT_EQ(responder.count("request"), 0u);

    int event = 0;
    ASSERT_TRUE(scope.rig.session->login("me@example.net", "pw", event, false, nullptr, 0));
    auto made = scope.rig.context("params://self/discover_acl");
    ASSERT_TRUE(MagicCommandRegistry::instance()->getCommand("/discover_acl")->execute(*made->ctx));
    EXPECT_EQ(made->body(), std::string("dev-a,|||Available local devices|") + DiscoverWithAclCommand::kAcl);
    EXPECT_NE(scope.rig.request("trelk://self/discover_acl").body.find("id=\"acl\""), std::string::npos);
    // The plain page of the same web UI session carries no mark.
    std::string id;
    ASSERT_TRUE(made->ctx->getSessionId(id));
    EXPECT_EQ(scope.rig.request("params://self/discover?_session_id=" + id).body, "dev-a,|||Available local devices|");
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

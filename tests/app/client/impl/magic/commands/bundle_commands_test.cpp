// Covers the bundle commands (app/client/impl/magic/commands/bundle_commands.cpp), their registry
// rows, install_html_dd.tpt of the default skin and the session's driver manager after an install;
// device bundles come from nginx on 127.0.0.3:80 inside a network namespace.
#include <gtest/gtest.h>

#include <set>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/commands/bundle_commands.h"
#include "app/client/impl/magic/commands/command_answers.h"
#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/driver_bundle.h"
#include "support/file_text.h"
#include "support/https_test_server.h"
#include "support/network_namespace.h"
#include "support/run_program.h"
#include "support/thread_registry.h"  // waitUntil
#include "support/webui_rig.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

namespace fs = boost::filesystem;

const char kKey[] = "THEKEYOFTHESESSION";
const char kRefused[] = "Refused to install an HTML device driver for host";

// Every path below `root`, relative to it, with the size of each file.
std::set<std::string> walk(const fs::path& root) {
  std::set<std::string> entries;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    std::string entry = fs::relative(it->path(), root).string();
    if (fs::is_regular_file(it->symlink_status())) entry += " " + std::to_string(fs::file_size(it->path()));
    entries.insert(entry);
  }
  return entries;
}

class BundleCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.provideSkinBundle();
    rig.session->setSessionKey(kKey);
  }
  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(BundleCommandsTest, InstallSkinAnswersStatusZeroAndTouchesNothing) {
  // The skin is installed by a page before the tree is taken.
  ASSERT_EQ(rig.request("trelk://self/set_lang?lang=de").result, 1);
  const auto before = walk(rig.data.path());
  const auto answer = rig.request("trelk://self/install_skin?url=x&callback=cb");
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.mimeType, "application/javascript");
  EXPECT_EQ(answer.body, "cb({ \"status\": 0 })");
  EXPECT_EQ(jsonpValue(answer.body, "cb")["status"].asInt(), 0);
  EXPECT_EQ(rig.request("trelk://self/install_skin?url=http%3A%2F%2Fh%2Fskin.zip").body, "({ \"status\": 0 })");
  EXPECT_EQ(walk(rig.data.path()), before);

  const auto missing = rig.request("trelk://self/install_skin?callback=cb");
  EXPECT_EQ(missing.result, 1);
  EXPECT_EQ(missing.mimeType, "text/html");
  EXPECT_NE(missing.body.find("(2000002)"), std::string::npos) << missing.body;
  EXPECT_FALSE(installBundle("trelk"));
}

TEST_F(BundleCommandsTest, InstallHtmlDdWantsBothParametersAndTheSessionsKey) {
  const auto noKey = rig.request("trelk://self/install_html_dd?host=127.0.0.3");
  EXPECT_EQ(noKey.result, 1);
  EXPECT_NE(noKey.body.find("session_key"), std::string::npos) << noKey.body;
  const auto noHost = rig.request(std::string("trelk://self/install_html_dd?session_key=") + kKey);
  EXPECT_NE(noHost.body.find("(2000002)"), std::string::npos) << noHost.body;
  for (const char* key : {"WRONG", ""}) {
    const auto wrong = rig.request(std::string("trelk://self/install_html_dd?host=127.0.0.3&session_key=") + key);
    EXPECT_EQ(wrong.result, 3) << key;
    EXPECT_EQ(wrong.body, "") << key;
  }
  auto made = rig.context(std::string("trelk://self/install_html_dd?host=127.0.0.3&session_key=") + kKey, nullptr);
  EXPECT_FALSE(InstallHtmlDdCommand().execute(*made->ctx));
  EXPECT_EQ(made->mime(), "(none)");
  EXPECT_FALSE(fs::exists(rig.data / "html_dd"));
}

TEST(BundleRegistryTest, RowsOfTheBundleCommands) {
  WebUiRig rig;
  expectRegistered({
      {"/install_skin", "Set language using jsonp", "", true, {"url"}},
      {"/install_html_dd", "Installs html dd", "install_html_dd.tpt", true, {"host", "session_key"}},
  });
}

// nginx serves a device bundle as /html_dd on 127.0.0.3:80; nothing listens on 127.0.0.4.
class InstallHtmlDdTest : public ::testing::Test {
 protected:
  void inLab(const std::function<void()>& body) {
    runInNetworkNamespace(NetworkNamespaceOptions(), [&] {
      (void)Log::enableEnum(Log::INSTALLER, LogMask::ALL, __FILE__, __LINE__);
      rig = std::make_unique<WebUiRig>(WebUiRig::Skins::kNone);
      rig->provideSkinBundle();
      rig->session->setSessionKey(kKey);
      server = std::make_unique<HttpsTestServer>((rig->resources / "nginx").string());
      server->alsoListenHttp("127.0.0.3:80");
      makeBundle();
      ASSERT_TRUE(server->start()) << server->errorLog();
      // The installs of the command go through the process-wide history.
      (void)BundleInstallHistory::accessInstance(true);
      body();
      (void)BundleInstallHistory::accessInstance(true);
      server.reset();
      rig.reset();
    });
  }
  // A driver bundle of an interface definition and one page, zipped with zip(1).
  void makeBundle() {
    const fs::path work = rig->resources / "bundle";
    fs::create_directories(work / "trelk");
    fs::create_directories(work / "static");
    writeFile((work / "trelk/utrelk_queries.xml").string(), "<utrelk_queries></utrelk_queries>");
    writeFile((work / "static/index.html").string(), "<html></html>");
    const std::string zip = server->docRoot() + "/html_dd";
    ASSERT_EQ(runProgram({"sh", "-c", "cd '" + work.string() + "' && zip -qr '" + zip + ".zip' . && mv '" + zip +
                                          ".zip' '" + zip + "'"}),
              0);
  }
  WebUiRig::Answer install(const std::string& host, const std::string& extra = std::string()) {
    return rig->request("trelk://self/install_html_dd?host=" + HttpUtils::urlencode(host) +
                        "&session_key=" + kKey + extra);
  }
  size_t gets(size_t n) const {
    const auto count = [&] { return server->accessLogCount("GET /html_dd?lang="); };
    (void)waitUntil([&] { return count() >= n; }, 5000);
    return count();
  }

  std::unique_ptr<WebUiRig> rig;
  std::unique_ptr<HttpsTestServer> server;
};

TEST_F(InstallHtmlDdTest, InstallsOnceWithinTheCacheTimeAndAnswersSuccess) {
  inLab([&] {
    const auto wrong = rig->request("trelk://self/install_html_dd?host=127.0.0.3&session_key=WRONG");
    EXPECT_EQ(wrong.result, 3);
    EXPECT_EQ(wrong.body, "");
    EXPECT_EQ(gets(0), 0u);

    const auto first = install("127.0.0.3", "&callback=cb");
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.mimeType, "application/javascript");
    EXPECT_EQ(first.body, "cb({\"success\": true})");
    EXPECT_TRUE(jsonpValue(first.body, "cb")["success"].asBool());
    EXPECT_TRUE(fs::exists(rig->data / "html_dd/127.0.0.3/trelk/utrelk_queries.xml"));
    EXPECT_TRUE(fs::exists(rig->data / "html_dd/127.0.0.3/static/index.html"));
    EXPECT_EQ(gets(1), 1u);

    // A success value in the request is the command's to set.
    const auto again = install("127.0.0.3", "&success=false");
    EXPECT_EQ(again.body, "({\"success\": true})");
    EXPECT_EQ(gets(1), 1u);

    const auto down = install("127.0.0.4", "&callback=cb");
    EXPECT_EQ(down.result, 1);
    EXPECT_EQ(down.body, "cb({\"success\": false})");
    EXPECT_FALSE(jsonpValue(down.body, "cb")["success"].asBool());
    EXPECT_FALSE(fs::exists(rig->data / "html_dd/127.0.0.4/trelk"));
  });
}

TEST_F(InstallHtmlDdTest, ANewBundleReachesTheSessionsNextDriverLookup) {
  inLab([&] {
    // The manager's own installs run on a clock that never moves, just after one of the bundle:
    // only the command fetches.
    BundleInstallHistory stillHistory([] { return int64_t{1700000000}; });
    ASSERT_TRUE(stillHistory.updateTimeStamp(*HtmlDeviceDriverDescriptor::createForUrl("trelk://127.0.0.3/", "")));
    rig->session->setUTrelkConnectionManager(std::make_shared<UTrelkConnectionManager>());
    rig->session->setHtmlDDManager(std::make_shared<HtmlDDManager>("HtmlDDManager-install", rig->session, stillHistory));
    const std::string served = server->docRoot() + "/html_dd";
    makeDriverBundle(rig->resources / "v1", served, {"first"});
    ASSERT_EQ(install("127.0.0.3").body, "({\"success\": true})");
    const std::shared_ptr<HtmlDDManager> manager = rig->session->htmlDDManager();
    int error = 0;
    std::string message;
    const HtmlDeviceDriverPtr first = manager->getHtmlDeviceDriver("trelk://127.0.0.3/first", error, message);
    ASSERT_TRUE(first) << error << " " << message;
    EXPECT_TRUE(first->getQueryModel("first", error));

    makeDriverBundle(rig->resources / "v2", served, {"second"}, "", kDriverZipTime + 100);
    // Past the cache time of the first fetch.
    (void)BundleInstallHistory::accessInstance(true);
    ASSERT_EQ(install("127.0.0.3").body, "({\"success\": true})");
    EXPECT_EQ(gets(2), 2u);
    const HtmlDeviceDriverPtr second = manager->getHtmlDeviceDriver("trelk://127.0.0.3/second", error, message);
    ASSERT_TRUE(second) << error << " " << message;
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->getQueryModel("second", error));
    EXPECT_FALSE(second->getQueryModel("first", error));
    EXPECT_EQ(gets(2), 2u);
    manager->stop();
    rig->session->setHtmlDDManager(nullptr);
  });
}

TEST_F(InstallHtmlDdTest, HostsThatLeaveTheBundleFolderWriteNothingOutsideIt) {
  inLab([&] {
    // What a good install writes (the CA bundle, the skin of the answer) is there before the walk.
    ASSERT_EQ(install("127.0.0.3").body, "({\"success\": true})");
    const auto before = walk(rig->data.path());
    ScopedCaptureLog log;
    const auto dots = install("..");
    EXPECT_EQ(dots.result, 3);
    EXPECT_EQ(dots.body, "");
    EXPECT_TRUE(log->waitFor(kRefused));
    for (const char* host : {"../x", "a/b", "", "%2e%2e"}) (void)install(host);
    for (const auto& entry : walk(rig->data.path())) {
      if (before.count(entry)) continue;
      EXPECT_TRUE(entry == "html_dd" || entry.compare(0, 8, "html_dd/") == 0) << entry;
    }
    for (const auto& entry : before) EXPECT_EQ(walk(rig->data.path()).count(entry), 1u) << entry;
    EXPECT_EQ(gets(1), 1u);
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk

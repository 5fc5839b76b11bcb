// Covers app/client/impl/magic/commands/firmware_commands.cpp and
// firmware/html_dd_based_firmware_update.cpp: version comparison, the three answers of the default
// skin's templates, the update through "/perform_firmware_update" against the python3 device (in a
// network namespace), and the answers as headless Chromium reads them.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "app/client/impl/magic/commands/firmware_commands.h"
#include "command_answers.h"
#include "firmware/firmware_rig.h"
#include "firmware/firmware_updater_service.h"
#include "firmware/html_dd_based_firmware_update.h"
#include "support/capture_log.h"
#include "support/headless_browser.h"
#include "support/network_namespace.h"
#include "support/webui_front.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

TEST(HtmlDdBasedFirmwareUpdateTest, VersionsCompareNumericallyPartByPart) {
  const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"1.2", "1.2.0", 0},
      {"1..2", "1.2", 0}, {"", "", 0},         {"+2", "2", 0},
      {"-1", "0", -1},    {"2", "1.99", 1},    {"2147483647", "1", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HtmlDdBasedFirmwareUpdate::versionCmp(c.a, c.b), c.result) << c.a << " " << c.b;
  for (const char* bad : {"1.2b", " 1", "1.2147483648", "0x10", "1.-"}) {
    EXPECT_THROW(HtmlDdBasedFirmwareUpdate::versionCmp(bad, "1"), boost::bad_lexical_cast) << bad;
  }
  std::vector<std::string> parts{"1"};
  HtmlDdBasedFirmwareUpdate::resizeVersionTupple(parts, 3);
  EXPECT_EQ(parts, (std::vector<std::string>{"1", "0", "0"}));
  HtmlDdBasedFirmwareUpdate::resizeVersionTupple(parts, 2);
  EXPECT_EQ(parts.size(), 3u);
}

class FirmwareCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FirmwareUpdaterService::instance()->clear();
    rig.provideSkinBundle();
  }
  void TearDown() override { FirmwareUpdaterService::instance()->clear(); }

  // html_dd/<host>/firmware with the two files (a null text: the file is left out).
  void bundle(const std::string& host, const char* version,
              const char* firmware = "firmware bytes") {
    const auto dir = rig.data / "html_dd" / host / "firmware";
    boost::filesystem::create_directories(dir);
    if (version) writeFile((dir / "version.txt").string(), version);
    if (firmware) writeFile((dir / "firmware.bin").string(), firmware);
  }
  // The JSON of a "cb"-wrapped answer, checking that it is script.
  Json::Value json(const std::string& pathAndQuery) {
    const auto answer = rig.request("trelk://self" + pathAndQuery + "&callback=cb");
    EXPECT_EQ(answer.result, 1) << pathAndQuery;
    EXPECT_EQ(answer.mimeType, "application/javascript") << pathAndQuery;
    const Json::Value value = jsonpValue(answer.body, "cb");
    EXPECT_TRUE(value.isObject()) << pathAndQuery << ": " << answer.body;
    return value;
  }
  Json::Value poll(const std::string& query = "") {
    return json("/poll_update_status_jsonp?" + query);
  }

  WebUiRig rig{WebUiRig::Skins::kNone};
};

TEST_F(FirmwareCommandsTest, CheckAnswersWhetherTheBundleIsNewer) {
  const struct {
    const char* what;
    const char* version;
    const char* firmware;
    const char* host;
    const char* current;
    bool newer;
    const char* shown;
  } cases[] = {
      {"numeric parts", "1.10", "x", "h", "1.9", true, "1.10"},
      {"padded parts", "1.2", "x", "h", "1.2.0", false, "1.2"},
      {"CR LF around", " 2.0\r\n", "x", "h", "1.0", true, "2.0"},
      {"not a number", "1.2b", "x", "h", "1.0", false, "1.2b"},
      {"no firmware.bin", "2.0", nullptr, "h", "1.0", false, ""},
      {"no version.txt", nullptr, "x", "h", "1.0", false, ""},
      {"no folder", nullptr, nullptr, "other", "1.0", false, ""},
      {"host ..", nullptr, nullptr, "..", "1.0", false, ""},
  };
  for (const auto& c : cases) {
    boost::filesystem::remove_all(rig.data / "html_dd");
    if (c.version || c.firmware) bundle(c.host, c.version, c.firmware);
    if (std::string(c.host) == "..") {
      // A bundle one folder up, where ".." would lead.
      boost::filesystem::create_directories(rig.data / "firmware");
      writeFile((rig.data / "firmware/version.txt").string(), "9.0");
      writeFile((rig.data / "firmware/firmware.bin").string(), "x");
    }
    const Json::Value value =
        json(std::string("/check_for_update_jsonp?currentVersion=") + c.current + "&host=" + c.host);
    EXPECT_EQ(value["check_ok"], Json::Value(true)) << c.what;
    EXPECT_EQ(value["should_update"], Json::Value(c.newer)) << c.what;
    EXPECT_EQ(value["new_version"], Json::Value(c.shown)) << c.what;
  }
  std::string dir;
  EXPECT_FALSE(HtmlDdBasedFirmwareUpdate("..").firmwareSubdir(dir));
  EXPECT_TRUE(dir.empty());
}

TEST_F(FirmwareCommandsTest, AVersionThatIsNoNumberIsLoggedWithBothVersions) {
  bundle("h", "1.2b");
  ScopedCaptureLog log;
  HtmlDdBasedFirmwareUpdate update("h");
  EXPECT_FALSE(update.shouldInstall("1.0"));
  EXPECT_TRUE(log->waitFor(
      "Could not compare html dd firmware version '1.2b' with installed verrsion '1.0'"));
}

TEST_F(FirmwareCommandsTest, PerformWithoutNewerFirmwareSetsState10) {
  bundle("h", "1.2");
  const Json::Value performed =
      json("/perform_firmware_update?currentVersion=1.2.0&host=h&macAddr=127.0.0.2");
  EXPECT_EQ(performed["newVersion"], Json::Value(""));
  const Json::Value polled = poll();
  EXPECT_EQ(polled["update_active"], Json::Value(true));
  EXPECT_EQ(polled["state"], Json::Value(10));
  EXPECT_EQ(polled["progress"], Json::Value(0));
  EXPECT_EQ(polled["max"], Json::Value(0));
}

TEST_F(FirmwareCommandsTest, NewerFirmwareThatCannotBeReadSetsState8) {
  bundle("h", "2.0", nullptr);
  // Present, so the version counts, but no file to read.
  boost::filesystem::create_directories(rig.data / "html_dd/h/firmware/firmware.bin");
  const Json::Value performed =
      json("/perform_firmware_update?currentVersion=1.0&host=h&macAddr=127.0.0.2");
  EXPECT_EQ(performed["newVersion"], Json::Value("2.0"));
  const Json::Value polled = poll();
  EXPECT_EQ(polled["state"], Json::Value(8));
  EXPECT_EQ(polled["update_active"], Json::Value(false));
}

TEST_F(FirmwareCommandsTest, PollShowsTheStateAndWhetherAnUpdateIsActive) {
  auto service = FirmwareUpdaterService::instance();
  const struct {
    int state;
    bool active;
  } cases[] = {{0, true}, {5, true}, {6, true}, {7, true}, {8, false}, {9, false}, {10, true}};
  for (const auto& c : cases) {
    service->forceState(c.state);
    const Json::Value polled = poll();
    EXPECT_EQ(polled["update_active"], Json::Value(c.active)) << c.state;
    EXPECT_EQ(polled["state"], Json::Value(c.state)) << c.state;
  }
  // Negative values keep their sign.
  service->reportProgress(6, -1, -1);
  service->progress = -3;
  EXPECT_EQ(poll()["progress"], Json::Value(-3));
}

TEST_F(FirmwareCommandsTest, AMissingParameterAnswersTheError) {
  for (const char* path :
       {"/check_for_update_jsonp?host=h", "/perform_firmware_update?currentVersion=1&host=h"}) {
    const auto answer = rig.request(std::string("trelk://self") + path);
    EXPECT_EQ(answer.result, 1) << path;
    EXPECT_EQ(answer.mimeType, "text/html") << path;
    EXPECT_NE(answer.body.find("2000002"), std::string::npos) << path << ": " << answer.body;
  }
  EXPECT_EQ(FirmwareUpdaterService::instance()->state, 0);
}

TEST_F(FirmwareCommandsTest, PerformThenAnnouncementWritesTheImageAndPollingEndsAt5) {
  runInNetworkNamespace({}, [&] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    SystemInfo info;
    info.limit = 0x4000;
    info.startA = 0x80;
    info.imageSize = 0x1800;
    info.checkPosition = 0x100;
    peer.put("system.bin", info.bytes());
    const auto firmware = firmwareBytes(0x1234, 21);
    bundle("h", "2.0");
    writeFile((rig.data / "html_dd/h/firmware/firmware.bin").string(), bytesText(firmware));
    const Json::Value performed =
        json("/perform_firmware_update?currentVersion=1.0&host=h&macAddr=127.0.0.2");
    EXPECT_EQ(performed["newVersion"], Json::Value("2.0"));
    Json::Value polled;
    ASSERT_TRUE(waitUntil(
        [&] {
          polled = poll();
          const int state = polled["state"].asInt();
          if (state == 1 || state == 9) sendAnnouncement();
          return state == 5 || state == 6 || state == 7;
        },
        30000));
    EXPECT_EQ(polled["state"], Json::Value(5));
    EXPECT_EQ(polled["update_active"], Json::Value(true));
    const std::string reference = referenceImage(dir, info.bytes(), "system", firmware);
    EXPECT_TRUE(peer.file("app.bin") == reference);
    EXPECT_EQ(polled["progress"], Json::Value(int(reference.size())));
    EXPECT_EQ(polled["max"], Json::Value(int(reference.size())));
  });
}

TEST_F(FirmwareCommandsTest, OnlyAnAbortActionAbortsAndThePollThenShowsState7) {
  runInNetworkNamespace({}, [&] {
    bundle("h", "2.0");
    (void)json("/perform_firmware_update?currentVersion=1.0&host=h&macAddr=127.0.0.2");
    ASSERT_TRUE(waitUntil([&] { return FirmwareUpdaterService::instance()->state == 1; }, 10000));
    // Only "abort" itself aborts.
    for (const char* other : {"action=Abort", "action=abort%20", "action=stop", "abort=1"}) {
      EXPECT_EQ(poll(other)["state"], Json::Value(1)) << other;
    }
    const Json::Value polled = poll("action=abort");
    EXPECT_EQ(polled["state"], Json::Value(7));
    EXPECT_EQ(polled["update_active"], Json::Value(true));
  });
}

TEST_F(FirmwareCommandsTest, BrowserReadsTheThreeAnswersAsJson) {
  if (!HeadlessBrowser::available())
    GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  bundle("h", "1.0");
  WebUiFront front(rig.session, {CheckForUpdateJsonp::kPath, PerformFirmwareUpdateCommand::kPath,
                                 PollUpdateStatusJsonp::kPath});
  ASSERT_TRUE(front.running());
  const struct {
    std::string query;
    const char* key;
    Json::Value expected;
  } cases[] = {
      {"/check_for_update_jsonp?currentVersion=0.9&host=h&callback=cb", "should_update",
       Json::Value(true)},
      {"/perform_firmware_update?currentVersion=1.0&host=h&macAddr=127.0.0.2&callback=cb",
       "newVersion", Json::Value("")},
      {"/poll_update_status_jsonp?callback=cb", "state", Json::Value(10)},
  };
  // Opened as a typed address (no Origin, no Referer): the session key proves the engine's page.
  rig.session->setSessionKey("FIRMWAREKEY");
  HeadlessBrowser::Session browser;
  ASSERT_TRUE(browser.started());
  for (const auto& c : cases) {
    std::string dom;
    ASSERT_TRUE(browser.dumpDom(front.url(c.query + "&session_key=FIRMWAREKEY"), dom)) << c.query;
    const size_t open = dom.find("cb(");
    const size_t close = dom.rfind(')');
    ASSERT_NE(open, std::string::npos) << dom;
    ASSERT_NE(close, std::string::npos) << dom;
    const Json::Value value = jsonpValue(dom.substr(open, close + 1 - open), "cb");
    ASSERT_TRUE(value.isObject()) << dom;
    EXPECT_EQ(value[c.key], c.expected) << c.query;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk

#include "util/trelk_application.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/environment_common.h"
#include "base/logoutput_file.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;

const char kDefaultConfig[] = "# shipped defaults\nlogfileMaxCount=3\n";

// A user data directory and a resource directory holding "configuration/trelk_config.ini".
class TrelkApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(resources.path() / "configuration");
    test::writeFile(test::inDir(resources, "configuration/trelk_config.ini"), kDefaultConfig);
    Environment::accessInstance(false)->setTrelkUserDataDir(home.str());
    Environment::accessInstance(false)->setStaticResourceDir(resources.str());
  }
  void TearDown() override {
    Environment::accessInstance(false)->setTrelkUserDataDir("");
    Environment::accessInstance(false)->setStaticResourceDir("");
  }

  std::string at(const std::string& relative) const { return test::inDir(home, relative); }
  void makeCaches() {
    fs::create_directories(home.path() / "html_dd" / "dev.example.net");
    fs::create_directories(home.path() / "skins" / "default");
  }
  bool cachesGone() const {
    return !fs::exists(home.path() / "html_dd") && !fs::exists(home.path() / "skins");
  }

  // Made first, gone last: the start-up's forced scheme, path and keys stay with this test.
  test::ScopedFreshConfiguration configuration;
  test::ScopedCaptureLog cap;
  test::TempDir home;
  test::TempDir resources;
  TrelkApplication app;
};

TEST_F(TrelkApplicationTest, FreshDirectoryWithBackupFlag) {
  Log::enableString("default.trace", __FILE__, __LINE__);
  ASSERT_TRUE(app.initClient(nullptr, "trelk-api-log", true, ""));
  EXPECT_TRUE(cap->waitFor("Cleaning up cached data after binary upgrade"));
  EXPECT_TRUE(cap->waitFor("Could not backup config file"));
  EXPECT_EQ(test::fileText(at("version.txt")), "4.3.0+24671");
  EXPECT_NE(test::fileText(at("trelk_config.ini")).find("logfileMaxCount=3"), std::string::npos);
  EXPECT_EQ(Configuration::instance->logfileMaxCount(false), 3u);
  // The log thread creates the file with the first line it writes there.
  EXPECT_TRUE(test::waitUntil([this] { return fs::exists(at("logs/trelk-api-log.txt")); }));
  ASSERT_NE(app.fileOutput(), nullptr);
  EXPECT_EQ(app.fileOutput()->persistentName(), at("logs/trelk-api-log.txt"));
}

TEST_F(TrelkApplicationTest, VersionTexts) {
  struct Case {
    std::string stored;
    bool cleanedUp;
  } cases[] = {
      {"4.3.0+24671", false}, {"4.3.0", false},  {"4.3.0-beta", false}, {"4.3.0+1", false},
      {"5.0.0", false},       {"4.2.9", true},   {"4.2.9\n", true},     {"", false},
      {"4.3", false},         {" 4.2.0", false}, {"garbage", false},    {"3.99.99", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stored '" + c.stored + "'");
    test::writeFile(at("version.txt"), c.stored);
    makeCaches();
    ASSERT_TRUE(app.initClient(nullptr, "v-log", false, ""));
    EXPECT_EQ(cachesGone(), c.cleanedUp);
    EXPECT_EQ(test::fileText(at("version.txt")),
              c.cleanedUp ? std::string("4.3.0+24671") : c.stored);
  }
}

TEST_F(TrelkApplicationTest, UpgradeWithBackupMovesConfigAndInstallsFreshDefault) {
  test::writeFile(at("version.txt"), "4.2.0");
  test::writeFile(at("trelk_config.ini"), "logfileMaxCount=7\n");
  test::writeFile(at("trelk_config.ini.bak"), "old backup");
  ASSERT_TRUE(app.initClient(nullptr, "b-log", true, ""));
  EXPECT_EQ(test::fileText(at("trelk_config.ini.bak")), "logfileMaxCount=7\n");
  EXPECT_NE(test::fileText(at("trelk_config.ini")).find("logfileMaxCount=3"), std::string::npos);
}

TEST_F(TrelkApplicationTest, UpgradeWithoutBackupKeepsUserConfig) {
  test::writeFile(at("version.txt"), "4.2.0");
  test::writeFile(at("trelk_config.ini"), "logfileMaxCount=7\n");
  ASSERT_TRUE(app.initClient(nullptr, "k-log", false, ""));
  EXPECT_FALSE(fs::exists(at("trelk_config.ini.bak")));
  EXPECT_EQ(Configuration::instance->logfileMaxCount(false), 7u);
}

TEST_F(TrelkApplicationTest, ConfigFileNameIsPercentEncoded) {
  test::writeFile(test::inDir(resources, "configuration/my%3Aconf.ini"), kDefaultConfig);
  ASSERT_TRUE(app.initClient(nullptr, "e-log", true, "my:conf.ini"));
  EXPECT_TRUE(fs::exists(at("my%3Aconf.ini")));
}

TEST_F(TrelkApplicationTest, DisabledDiscUsageStartsWithoutLogFile) {
  test::writeFile(at("version.txt"), "4.3.0+24671");
  test::writeFile(at("trelk_config.ini"), "disableDiscUsage=true\n");
  ASSERT_TRUE(app.initClient(nullptr, "d-log", false, ""));
  EXPECT_FALSE(fs::exists(at("logs")));
  EXPECT_EQ(app.fileOutput(), nullptr);
}

TEST_F(TrelkApplicationTest, DestructionUninstallsOnlyTheFileOutputItStillHas) {
  test::writeFile(at("version.txt"), "4.3.0+24671");
  test::writeFile(at("trelk_config.ini"), "disableDiscUsage=false\n");
  const std::string logFile = at("logs/own-log.txt");
  auto installedWithPath = [&logFile] {
    std::vector<Log::LogAdapterId> ids;
    Log::getAdapters(ids);
    return std::count_if(ids.begin(), ids.end(),
                         [&](const Log::LogAdapterId& id) { return id.persistentName == logFile; });
  };
  {
    TrelkApplication first;
    ASSERT_TRUE(first.initClient(nullptr, "own-log", false, ""));
    EXPECT_EQ(installedWithPath(), 1);
  }
  EXPECT_EQ(installedWithPath(), 0);

  // A restart of the log deletes the application's output; another one for the same file is not
  // the application's to remove.
  {
    TrelkApplication second;
    ASSERT_TRUE(second.initClient(nullptr, "own-log", false, ""));
    LogHandle::stop();
    LogHandle::start();
    LogOutput* other = nullptr;
    ASSERT_TRUE(LogOutputFile::createEx(home.str(), "own-log", &other));
    EXPECT_EQ(installedWithPath(), 1);
  }
  EXPECT_EQ(installedWithPath(), 1);
}

TEST_F(TrelkApplicationTest, UrlSchemeIsForcedEvenWhenStartUpFails) {
  Environment::accessInstance(false)->setTrelkUserDataDir(
      test::inDir(home, "version.txt/not-a-dir"));
  test::writeFile(at("version.txt"), "4.3.0+24671");
  EXPECT_FALSE(app.initClient("trelkx", "f-log", false, ""));
  test::ScopedConfigurationLocated located;  // the file was never read: allow the read below
  EXPECT_EQ(Configuration::instance->urlScheme(false), "trelkx");
}

TEST_F(TrelkApplicationTest, UnreadableVersionFileIsReportedAndRewritten) {
  fs::create_directories(home.path() / "version.txt");  // a folder: no size, no read
  makeCaches();
  EXPECT_TRUE(app.initClient(nullptr, "u-log", false, ""));
  EXPECT_TRUE(cap->waitFor("Error reading " + at("version.txt")));
  EXPECT_TRUE(cachesGone());
}

TEST_F(TrelkApplicationTest, VersionFileThatCannotBeWrittenIsLogged) {
  fs::create_directories(home.path() / "version.txt" / "blocker");
  app.writeVersion();
  EXPECT_TRUE(cap->waitFor("Could not write version file: "));
}

}  // namespace
}  // namespace trelk

// Covers the shared home page reads of app/client/impl/magic/commands/home_page_commands.cpp.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/commands/home_page_commands.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/webui_rig.h"

namespace trelk {
namespace test {
namespace {

class HomePageFileTest : public ::testing::Test {
 protected:
  std::string stored() const { return inDir(rig.data, "homepage.txt"); }
  std::string skinDefault() const { return inDir(rig.data, "skins/trelk/templates/homepage.txt"); }
  WebUiRig rig;
};

TEST_F(HomePageFileTest, FindsTheFileInTheUserDataDirectory) {
  auto m = rig.context("trelk://self/discover");
  std::string name;
  EXPECT_FALSE(ShowHomePageCommand::findHomePageFile(*m->ctx, name));
  EXPECT_EQ(name, stored());
  writeFile(stored(), "x");
  name.clear();
  EXPECT_TRUE(ShowHomePageCommand::findHomePageFile(*m->ctx, name));
  EXPECT_EQ(name, stored());
}

TEST_F(HomePageFileTest, UnresolvableUserDataDirectoryLeavesTheNameEmpty) {
  writeFile(inDir(rig.data, "plain"), "a file where the directory should be");
  Environment::accessInstance(false)->setTrelkUserDataDir(inDir(rig.data, "plain/sub"));
  auto m = rig.context("trelk://self/discover");
  std::string name;
  EXPECT_FALSE(ShowHomePageCommand::findHomePageFile(*m->ctx, name));
  EXPECT_EQ(name, "");
}

TEST_F(HomePageFileTest, AddPrefixPutsTheRequestsScheme) {
  struct Case {
    std::string request;
    std::string url;
    bool result;
    std::string expected;
  } cases[] = {
      {"trelk://self/discover", "http://dev.example/a?b=1", true, "trelk://dev.example/a?b=1"},
      {"http://127.0.0.1:8080/trelk/hosted_plugin/discover", "trelk://dev/a", true, "http://dev/a"},
      // No scheme: the request's is put in front.
      {"custom://self/x", "dev/a", true, "custom://dev/a"},
      // Only the first "://" is the scheme's.
      {"trelk://self/x", "a://b://c", true, "trelk://b://c"},
      {"trelk://self/x", "", true, "trelk://"},
      // A request URL without a scheme changes nothing.
      {"self/x", "http://dev/a", false, "http://dev/a"},
      {"//self/x", "http://dev/a", false, "http://dev/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " " + c.url);
    auto m = rig.context(c.request);
    std::string url = c.url;
    EXPECT_EQ(ShowHomePageCommand::addPrefix(*m->ctx, url), c.result);
    EXPECT_EQ(url, c.expected);
  }
}

TEST_F(HomePageFileTest, StoredAddressReadsStrippedUnderTheRequestsScheme) {
  ScopedCaptureLog log;
  Log::enableString("browser.trace", __FILE__, __LINE__);
  writeFile(stored(), " \t http://dev.example/page?x=1 \r\n\r\n");
  writeFile(skinDefault(), "http://skin.example/");
  struct Case {
    std::string request;
    std::string expected;
  } cases[] = {
      {"trelk://self/discover", "trelk://dev.example/page?x=1"},
      {"http://127.0.0.1:9/trelk/hosted_plugin/discover", "http://dev.example/page?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto m = rig.context(c.request);
    std::string url;
    EXPECT_TRUE(ShowHomePageCommand::readUrlFromFile(*m->ctx, url));
    EXPECT_EQ(url, c.expected);
  }
  EXPECT_TRUE(log->waitFor("Got URL from homepage file: http://dev.example/page?x=1"));
}

TEST_F(HomePageFileTest, SkinDefaultStandsInOnlyWhenNothingIsStored) {
  auto m = rig.context("trelk://self/discover");
  std::string url = "untouched";
  // Neither a stored address nor a skin default.
  EXPECT_FALSE(ShowHomePageCommand::readUrlFromFile(*m->ctx, url));
  EXPECT_EQ(url, "untouched");
  writeFile(skinDefault(), "\n  https://skin.example/start \n");
  EXPECT_TRUE(ShowHomePageCommand::readUrlFromFile(*m->ctx, url));
  EXPECT_EQ(url, "trelk://skin.example/start");
}

TEST_F(HomePageFileTest, UnreadableStoredFileFailsWithoutTheSkinDefault) {
  ScopedCaptureLog log;
  writeFile(skinDefault(), "http://skin.example/");
  // A folder under the file's name: it exists but cannot be read as a file.
  boost::filesystem::create_directories(stored());
  auto m = rig.context("trelk://self/discover");
  std::string url = "untouched";
  EXPECT_FALSE(ShowHomePageCommand::readUrlFromFile(*m->ctx, url));
  EXPECT_EQ(url, "untouched");
  EXPECT_TRUE(log->waitFor("Could not read homepage file"));
}

}  // namespace
}  // namespace test
}  // namespace trelk

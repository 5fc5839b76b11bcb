// Covers html_device_driver_descriptor.cpp: download URLs, override check, bundle layout, the
// installed test and the change test.
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/environment.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "util/trelk_events.h"
#include "util/version.h"

namespace trelk {
namespace {

std::string version() {
  std::ostringstream out;
  out << Version();
  return out.str();
}

std::string query(const std::string& agent = "agent-1", const std::string& hw = "") {
  return "?lang=en&userAgent=" + agent + "&clientVersion=" + version() + "&hwVersion=" + hw;
}

class HtmlDeviceDriverDescriptorTest : public ::testing::Test {
 protected:
  HtmlDeviceDriverDescriptorTest() { test::ConfigurationAccess::resetToDefaults(); }
  ~HtmlDeviceDriverDescriptorTest() override { test::ConfigurationAccess::resetToDefaults(); }

  static void set(const std::string& keyValue) {
    ASSERT_TRUE(Configuration::instance->updateItem(1, keyValue));
  }

  static HtmlDeviceDriverDescriptor make(const std::string& url, const std::string& override = "",
                                         const std::string& hw = "",
                                         const std::string& agent = "agent-1") {
    return HtmlDeviceDriverDescriptor(url, "en", agent, hw, override);
  }

  test::ScopedConfigurationLocated located_;
};

TEST_F(HtmlDeviceDriverDescriptorTest, WithoutOverrideTheDeviceServesItsDriver) {
  const HtmlDeviceDriverDescriptor d = make("http://h/some/query?x=1");
  std::string url;
  ASSERT_TRUE(d.createDownloadUrl(url));
  EXPECT_EQ(url, "http://h/html_dd" + query());
  std::string same;
  ASSERT_TRUE(d.createDownloadUrlNoOverride(same));
  EXPECT_EQ(same, url);
  std::string host;
  ASSERT_TRUE(d.getDownloadHost(host));
  EXPECT_EQ(host, "h");
  EXPECT_FALSE(d.hasOverride());
}

TEST_F(HtmlDeviceDriverDescriptorTest, QueryValuesArePercentEncodedKeepingPlus) {
  const struct {
    std::string agent;
    std::string hw;
    std::string expected;
  } cases[] = {
      {"A B&c", "", query("A%20B%26c")},
      {"x#y=z", "4.3.0+24671", query("x%23y%3Dz", "4.3.0+24671")},
      {"agent-1", "hw 2", query("agent-1", "hw%202")},
  };
  for (const auto& c : cases) {
    std::string url;
    ASSERT_TRUE(make("http://h/", "", c.hw, c.agent).createDownloadUrl(url));
    EXPECT_EQ(url, "http://h/html_dd" + c.expected) << c.agent;
  }
  // The program's version travels as its output operator writes it.
  std::string url;
  ASSERT_TRUE(make("http://h/").createDownloadUrl(url));
  EXPECT_NE(url.find("&clientVersion=" + version() + "&"), std::string::npos);
}

TEST_F(HtmlDeviceDriverDescriptorTest, DeviceOverridesKeepOnlyWebUrls) {
  const struct {
    std::string override;
    std::string expected;  // the download URL; empty: the override is dropped
  } cases[] = {
      {"https://cdn.example/dd", "https://cdn.example/dd" + query()},
      {"http://cdn.example/dd?a=1", "http://cdn.example/dd?a=1" + query()},
      {"HTTP://cdn.example/dd", ""},
      {"ftp://cdn.example/dd", ""},
      {":x", ""},
      {"cdn.example", ""},
      {"file:", ""},
      {"file:///x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override);
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::INSTALLER, LogMask::TRACE, __FILE__, __LINE__);
    const HtmlDeviceDriverDescriptor d = make("http://h/", c.override);
    std::string url;
    ASSERT_TRUE(d.createDownloadUrl(url));
    ASSERT_TRUE(log->flush());
    if (c.expected.empty()) {
      EXPECT_EQ(url, "http://h/html_dd" + query());
      EXPECT_FALSE(d.hasOverride());
      EXPECT_EQ(d.htmlddUrlOverride(), "");
      EXPECT_TRUE(
          log->waitFor("Ignoring invalid override URL '" + c.override + "' received from device"));
    } else {
      EXPECT_EQ(url, c.expected);
      EXPECT_TRUE(d.hasOverride());
      EXPECT_EQ(d.htmlddUrlOverride(), c.override);
      EXPECT_TRUE(log->absent("Ignoring invalid override URL"));
    }
    std::string plain;
    ASSERT_TRUE(d.createDownloadUrlNoOverride(plain));
    EXPECT_EQ(plain, "http://h/html_dd" + query());
  }
}

TEST_F(HtmlDeviceDriverDescriptorTest, SetOverrideIsTakenUnchecked) {
  HtmlDeviceDriverDescriptor d = make("http://h/");
  d.setOverride("file:///d/default_html_dd.zip");
  EXPECT_TRUE(d.hasOverride());
  EXPECT_TRUE(d.hasFileOverride());
  std::string url;
  ASSERT_TRUE(d.createDownloadUrl(url));
  EXPECT_EQ(url, "file:///d/default_html_dd.zip");
  // "file:" with one slash is no file override: it gets the query.
  d.setOverride("file:/d/x.zip");
  EXPECT_FALSE(d.hasFileOverride());
  ASSERT_TRUE(d.createDownloadUrl(url));
  EXPECT_EQ(url, "file:/d/x.zip" + query());
}

TEST_F(HtmlDeviceDriverDescriptorTest, EveryPathLiesInTheHostsBundleFolder) {
  const HtmlDeviceDriverDescriptor d = make("https://dev-1.example_2:8080/q");
  typedef bool (HtmlDeviceDriverDescriptor::*Getter)(const std::string&, std::string&) const;
  const struct {
    Getter getter;
    const char* suffix;
  } getters[] = {
      {&HtmlDeviceDriverDescriptor::getBundleSubDir, ""},
      {&HtmlDeviceDriverDescriptor::getBundleFilename, "/html_device_driver.zip"},
      {&HtmlDeviceDriverDescriptor::getTrelkSubDirName, "/trelk"},
      {&HtmlDeviceDriverDescriptor::getStaticSubDirName, "/static"},
      {&HtmlDeviceDriverDescriptor::getFirmwareSubDirName, "/firmware"},
      {&HtmlDeviceDriverDescriptor::getModelFileName, "/trelk/utrelk_queries.xml"},
  };
  for (const auto& g : getters) {
    std::string out;
    ASSERT_TRUE((d.*g.getter)("/base", out));
    EXPECT_EQ(out, std::string("/base/html_dd/dev-1.example_2") + g.suffix);
    ASSERT_TRUE((d.*g.getter)("", out));
    EXPECT_EQ(out, std::string("/html_dd/dev-1.example_2") + g.suffix);
  }
  std::string manifest;
  int error = 0;
  ASSERT_TRUE(d.getManifestFileName("/base", manifest, error));
  EXPECT_EQ(manifest, "/base/html_dd/dev-1.example_2/manifest.json");
  EXPECT_EQ(error, 0);
}

TEST_F(HtmlDeviceDriverDescriptorTest, ForcedHostMovesTheFolderNotTheUrl) {
  set("forceGuiRepHost=other");
  const HtmlDeviceDriverDescriptor d = make("http://h/");
  std::string dir;
  ASSERT_TRUE(d.getBundleSubDir("/b", dir));
  EXPECT_EQ(dir, "/b/html_dd/other");
  std::string url;
  ASSERT_TRUE(d.createDownloadUrl(url));
  EXPECT_EQ(url, "http://h/html_dd" + query());
  std::string host;
  ASSERT_TRUE(d.getDownloadHost(host));
  EXPECT_EQ(host, "h");
  // A forced host also serves a URL without one.
  ASSERT_TRUE(make("nohost").getBundleSubDir("/b", dir));
  EXPECT_EQ(dir, "/b/html_dd/other");
}

TEST_F(HtmlDeviceDriverDescriptorTest, HostsThatAreNoPlainNameMakeNoFolder) {
  const struct {
    std::string url;
    std::string forced;
  } cases[] = {
      {"http://../x", ""}, {"http://./x", ""},   {"http://a b/x", ""}, {"http://%2e%2e/x", ""},
      {"nohost", ""},      {"http://h/", "a/b"}, {"http://h/", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " forced '" + c.forced + "'");
    test::ConfigurationAccess::resetToDefaults();
    if (!c.forced.empty()) set("forceGuiRepHost=" + c.forced);
    test::ScopedCaptureLog log;
    const HtmlDeviceDriverDescriptor d = make(c.url);
    std::string out = "unchanged";
    EXPECT_FALSE(d.getBundleSubDir("/b", out));
    EXPECT_FALSE(d.getBundleFilename("/b", out));
    EXPECT_FALSE(d.getTrelkSubDirName("/b", out));
    EXPECT_FALSE(d.getStaticSubDirName("/b", out));
    EXPECT_FALSE(d.getFirmwareSubDirName("/b", out));
    EXPECT_FALSE(d.getModelFileName("/b", out));
    int error = 0;
    EXPECT_FALSE(d.getManifestFileName("/b", out, error));
    EXPECT_EQ(error, Event::GUIREP_BAD_STRUCTURE);
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(d.isInstalled("/b"));
    EXPECT_TRUE(log->waitFor("Malformed URL: " + c.url));
  }
}

TEST_F(HtmlDeviceDriverDescriptorTest, WithoutHostNoUrlIsMade) {
  const HtmlDeviceDriverDescriptor d = make("nohost");
  std::string out = "unchanged";
  EXPECT_FALSE(d.getDownloadHost(out));
  EXPECT_FALSE(d.createDownloadUrl(out));
  EXPECT_FALSE(d.createDownloadUrlNoOverride(out));
  EXPECT_EQ(out, "unchanged");
}

TEST_F(HtmlDeviceDriverDescriptorTest, InstalledMeansTheDefinitionBelowATrelkFolder) {
  test::TempDir base;
  const HtmlDeviceDriverDescriptor d = make("http://h/");
  const boost::filesystem::path bundle = base / "html_dd/h";
  EXPECT_FALSE(d.isInstalled(base.str()));
  boost::filesystem::create_directories(bundle);
  test::writeFile((bundle / "trelk").string(), "not a folder");
  EXPECT_FALSE(d.isInstalled(base.str()));
  boost::filesystem::remove(bundle / "trelk");
  boost::filesystem::create_directories(bundle / "trelk");
  EXPECT_FALSE(d.isInstalled(base.str()));
  // The definition may be any kind of entry.
  boost::filesystem::create_directories(bundle / "trelk/utrelk_queries.xml");
  EXPECT_TRUE(d.isInstalled(base.str()));
}

TEST_F(HtmlDeviceDriverDescriptorTest, ChangedByHardwareVersionAndOverrideOnly) {
  const HtmlDeviceDriverDescriptor d("http://h/", "en", "ua", "hw1", "http://o/");
  const struct {
    HtmlDeviceDriverDescriptor other;
    bool changed;
  } cases[] = {
      {HtmlDeviceDriverDescriptor("http://h/", "en", "ua", "hw1", "http://o/"), false},
      {HtmlDeviceDriverDescriptor("http://other/", "de", "ub", "hw1", "http://o/"), false},
      {HtmlDeviceDriverDescriptor("http://h/", "en", "ua", "hw2", "http://o/"), true},
      {HtmlDeviceDriverDescriptor("http://h/", "en", "ua", "hw1", "https://o/"), true},
      {HtmlDeviceDriverDescriptor("http://h/", "en", "ua", "hw1", ""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.changed(c.other), c.changed)
        << c.other.deviceUrl() << " " << c.other.htmlddUrlOverride();
  }
}

TEST_F(HtmlDeviceDriverDescriptorTest, InstallationRules) {
  const struct {
    const char* setting;
    bool skip;
  } cases[] = {{"automatic", false}, {"always", false}, {"force-default", false}, {"never", true}};
  for (const auto& c : cases) {
    set(std::string("deviceDriverInstallation=") + c.setting);
    HtmlDeviceDriverDescriptor d = make("http://h/");
    EXPECT_EQ(d.userConfiguredSkip(), c.skip) << c.setting;
    EXPECT_TRUE(d.shouldInstall());
    d.markAsInstalled();
    EXPECT_TRUE(d.shouldInstall());
  }
}

TEST_F(HtmlDeviceDriverDescriptorTest, MakersTakeLanguageAndAgentFromTheEnvironment) {
  CommonEnvironment* environment = Environment::accessInstance(false);
  environment->forceSystemLanguage("de");
  environment->setUserAgent("agent-2");
  const HtmlDeviceDriverDescriptorPtr plain =
      HtmlDeviceDriverDescriptor::createForUrl("http://h/", "hw");
  const HtmlDeviceDriverDescriptorPtr withOverride =
      HtmlDeviceDriverDescriptor::createForUrlWithOverride("http://h/", "hw", "https://o/");
  Environment::accessInstance(true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(withOverride, nullptr);
  EXPECT_EQ(plain->language(), "de");
  EXPECT_EQ(plain->userAgent(), "agent-2");
  EXPECT_EQ(plain->deviceUrl(), "http://h/");
  EXPECT_FALSE(plain->hasOverride());
  EXPECT_EQ(withOverride->htmlddUrlOverride(), "https://o/");
  EXPECT_TRUE(plain->changed(*withOverride));
}

}  // namespace
}  // namespace trelk

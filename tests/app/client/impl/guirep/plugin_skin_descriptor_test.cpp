// Covers app/client/impl/guirep/plugin_skin_descriptor.cpp.
#include "app/client/impl/guirep/plugin_skin_descriptor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/file_text.h"
#include "support/temp_dir.h"

namespace trelk {
namespace {

TEST(PluginSkinDescriptorTest, NamesItsUrlFoldersAndOverride) {
  const struct {
    std::string url;
    bool hasOverride;
    std::string host;
  } cases[] = {
      {"https://skins.test:8443/blue/skin.zip", false, "skins.test"},
      {"http://127.0.0.1/skin.zip", false, "127.0.0.1"},
      {"file:///opt/trelk/skins/blue/skin.zip", true, ""},
        };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PluginSkinDescriptor skin("blue", c.url);
    std::string url;
    EXPECT_TRUE(skin.createDownloadUrl(url));
    EXPECT_EQ(url, c.url);
    url.clear();
    EXPECT_TRUE(skin.createDownloadUrlNoOverride(url));
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(skin.hasOverride(), c.hasOverride);
    std::string host;
    EXPECT_TRUE(skin.getDownloadHost(host));
    EXPECT_EQ(host, c.host);
    std::string dir;
    std::string file;
    EXPECT_TRUE(skin.getBundleSubDir("/base", dir));
    EXPECT_EQ(dir, "/base/skins/blue");
    EXPECT_TRUE(skin.getBundleFilename("/base", file));
    EXPECT_EQ(file, "/base/skins/blue/skin.zip");
    EXPECT_TRUE(skin.getBundleSubDir("", dir));
    EXPECT_EQ(dir, "/skins/blue");
    EXPECT_FALSE(skin.userConfiguredSkip());
  }
}

TEST(PluginSkinDescriptorTest, InstallsOnceAndTakesAnOverride) {
  PluginSkinDescriptor skin("blue", "https://skins.test/skin.zip");
  EXPECT_TRUE(skin.shouldInstall());
  skin.markAsInstalled();
  EXPECT_FALSE(skin.shouldInstall());
  skin.setOverride("file:///x/skin.zip");
  EXPECT_TRUE(skin.hasOverride());
  std::string url;
  EXPECT_TRUE(skin.createDownloadUrl(url));
  EXPECT_EQ(url, "file:///x/skin.zip");
}

TEST(PluginSkinDescriptorTest, InstalledOnceItsVersionTemplateExists) {
  test::TempDir base;
  PluginSkinDescriptor skin("blue", "https://skins.test/skin.zip");
  EXPECT_FALSE(skin.isInstalled(base.str()));
  boost::filesystem::create_directories(base / "skins/blue/templates");
  EXPECT_FALSE(skin.isInstalled(base.str()));
  test::writeFile((base / "skins/blue/templates/version.tpt").string(), "1");
  EXPECT_TRUE(skin.isInstalled(base.str()));
}

// A skin name is a URL's scheme: one that would name a folder outside "skins" names none.
TEST(PluginSkinDescriptorTest, UnsafeSkinNamesGiveNoFolder) {
  for (const std::string name : {"", ".", "..", "../x", "a/b", "a\\b"}) {
    SCOPED_TRACE(name);
    PluginSkinDescriptor skin(name, "https://skins.test/skin.zip");
    std::string dir = "unchanged";
    std::string file = "unchanged";
    EXPECT_FALSE(skin.getBundleSubDir("/base", dir));
    EXPECT_FALSE(skin.getBundleFilename("/base", file));
    EXPECT_EQ(dir, "unchanged");
    EXPECT_EQ(file, "unchanged");
    EXPECT_FALSE(skin.isInstalled("/"));
  }
}

}  // namespace
}  // namespace trelk

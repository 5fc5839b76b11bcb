// Covers utrelk_manifest.cpp: the manifest file and its lookup for a device URL.
#include "app/client/impl/utrelk/utrelk_manifest.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/environment.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/temp_dir.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

TEST(UTrelkManifestTest, DocumentsAndTheirMessages) {
  const struct {
    const char* text;
    bool ok;
    int32_t version;  // what the record holds afterwards
    bool sessionKey;
    const char* message;  // on failure; null: the JSON reader's own text
  } cases[] = {
      {R"({"manifest_version": 2})", true, 2, false, ""},
      {R"({"manifest_version": 1, "require_session_key": true})", true, 1, true, ""},
      {R"({"manifest_version": "1"})", false, 0, false, "manifest_version is not an integral"},
      {R"({"require_session_key": true})", false, 0, false, "missing manifest_version"},
      {R"({"manifest_version": 3, "require_session_key": "yes"})", false, 3, false,
       "require session key must be a boolean value"},
      {R"({"manifest_version": null})", false, 0, false, "missing manifest_version"},
      {R"({"manifest_version": 1, "require_session_key": null})", true, 1, false, ""},
      {R"({"manifest_version": 2.0})", true, 2, false, ""},
      {R"({"manifest_version": 2.5})", false, 0, false, "manifest_version is not an integral"},
      {R"({"manifest_version": true})", false, 0, false, "manifest_version is not an integral"},
      {R"({"manifest_version": -2147483648, "other": [1]})", true, -2147483648, false, ""},
      {R"({"manifest_version": 2147483648})", false, 0, false, "manifest_version out of range"},
      {R"({"manifest_version": 1e12})", false, 0, false, "manifest_version out of range"},
      {R"([{"manifest_version": 1}])", false, 0, false, "manifest is not a JSON object"},
      {"7", false, 0, false, "manifest is not a JSON object"},
      {R"("text")", false, 0, false, "manifest is not a JSON object"},
      {"", false, 0, false, nullptr},
      {"{\"manifest_version\": 1", false, 0, false, nullptr},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = test::writeFile(test::inDir(dir, "manifest.json"), c.text);
    UTrelkManifest manifest;
    int error = 0;
    std::string message;
    EXPECT_EQ(manifest.readFromFile(path, error, message), c.ok);
    EXPECT_EQ(manifest.manifest_version, c.version);
    EXPECT_EQ(manifest.require_session_key, c.sessionKey);
    if (c.ok) {
      EXPECT_EQ(error, 0);
      EXPECT_EQ(message, "");
    } else {
      EXPECT_EQ(error, Event::MANIFEST_PARSE_ERROR);
      if (c.message != nullptr) {
        EXPECT_EQ(message, c.message);
      } else {
        EXPECT_NE(message, "");
      }
    }
  }
}

TEST(UTrelkManifestTest, AMissingFileFailsToRead) {
  UTrelkManifest manifest;
  int error = 0;
  std::string message;
  EXPECT_FALSE(manifest.readFromFile("/nonexistent/manifest.json", error, message));
  EXPECT_EQ(error, Event::MANIFEST_PARSE_ERROR);
  EXPECT_NE(message, "");
}

class ManifestHelperTest : public ::testing::Test {
 protected:
  ManifestHelperTest() {
    test::ConfigurationAccess::resetToDefaults();
    Environment::accessInstance(false)->setTrelkUserDataDir(data_.str());
  }
  ~ManifestHelperTest() override { Environment::accessInstance(true); }

  test::ScopedConfigurationLocated located_;
  test::TempDir data_;
};

TEST_F(ManifestHelperTest, TheInstalledBundlesManifestOrTheDefaults) {
  UTrelkManifestPtr manifest;
  int error = 0;
  std::string message;
  ASSERT_TRUE(UTrelkManifestHelper::readManifest("http://h/q", manifest, error, message));
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->manifest_version, 0);
  EXPECT_FALSE(manifest->require_session_key);
  EXPECT_EQ(error, 0);

  boost::filesystem::create_directories(data_ / "html_dd/h");
  test::writeFile((data_ / "html_dd/h/manifest.json").string(),
                  R"({"manifest_version": 4, "require_session_key": true})");
  UTrelkManifestPtr before = manifest;
  ASSERT_TRUE(UTrelkManifestHelper::readManifest("http://h/q", manifest, error, message));
  EXPECT_NE(manifest, before);
  EXPECT_EQ(manifest->manifest_version, 4);
  EXPECT_TRUE(manifest->require_session_key);

  test::writeFile((data_ / "html_dd/h/manifest.json").string(), "[]");
  EXPECT_FALSE(UTrelkManifestHelper::readManifest("http://h/q", manifest, error, message));
  EXPECT_EQ(error, Event::MANIFEST_PARSE_ERROR);
  EXPECT_EQ(message, "manifest is not a JSON object");
}

TEST_F(ManifestHelperTest, AUrlWithoutHostHasNoBundle) {
  UTrelkManifestPtr manifest;
  int error = 0;
  std::string message;
  EXPECT_FALSE(UTrelkManifestHelper::readManifest("nohost", manifest, error, message));
  EXPECT_EQ(error, Event::GUIREP_BAD_STRUCTURE);
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->manifest_version, 0);
}

}  // namespace
}  // namespace trelk

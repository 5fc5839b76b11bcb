/*
 * Exercises folder creation, resource lookup, language choice and file search in the common
 * environment, through a Linux environment whose module folder is picked by the test. The fixture
 * makes a "user" and a "module" folder in a temporary directory and points env at them, so the
 * lookups meet what a test has placed there. Lookups answer with a bool and fill a string;
 * presetting that string to "unchanged" shows that a failed call leaves it alone. Log messages are
 * awaited with waitFor, since an entry can reach the capture after the call that wrote it has
 * returned.
 */
#include "base/environment_common.h"

#include <gtest/gtest.h>

#include "base/environment_linux.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace trelk {
namespace {

// The Linux environment with the user data directory and the module folder chosen by the test.
class TestEnvironment : public LinuxEnvironment {
 public:
  // When false, getModulePath fails and leaves dir untouched, which lets a test play a platform
  // that cannot tell where its module lies.
  bool moduleKnown = true;
  std::string moduleDir;
  bool getModulePath(std::string& dir) override {
    if (!moduleKnown) return false;
    dir = moduleDir;
    return true;
  }
};

class EnvironmentCommonTest : public ::testing::Test {
 protected:
  EnvironmentCommonTest() {
    fs::create_directories(test::inDir(tmp, "user"));
    fs::create_directories(test::inDir(tmp, "module"));
    env.setTrelkUserDataDir(test::inDir(tmp, "user"));
    env.moduleDir = test::inDir(tmp, "module");
    // The not-found message of findResourceDir is written at trace level, so tests that look for
    // it depend on this pattern.
    Log::enableString("*.trace", __FILE__, __LINE__);
  }
  // Everything logged before it has reached the capture once this returns true.
  bool logSettled() {
    TLOG_ERROR << "-- settled --";
    return cap->waitFor("-- settled --");
  }

  // Declared first and therefore destroyed last, so the capture is still in place while env and
  // tmp are torn down.
  test::ScopedCaptureLog cap;
  test::TempDir tmp;
  TestEnvironment env;
};

TEST_F(EnvironmentCommonTest, EnsureDirExistsMakesMissingParents) {
  EXPECT_TRUE(CommonEnvironment::ensureDirExists(test::inDir(tmp, "a/b/c")));
  EXPECT_TRUE(fs::is_directory(test::inDir(tmp, "a/b/c")));
  // A folder that is already there counts as success, so the call may be repeated freely.
  EXPECT_TRUE(CommonEnvironment::ensureDirExists(test::inDir(tmp, "a/b/c")));
}

TEST_F(EnvironmentCommonTest, EnsureDirExistsRefusesWhatIsInTheWay) {
  test::writeFile(test::inDir(tmp, "file"), "x");
  const std::string longName(300, 'n');  // longer than any file system allows for one name
  // Each case stops at a different step: a plain file stands where the folder should be, a plain
  // file is the parent so that creation fails, and a name is so long that even asking for its
  // status fails.
  struct Case {
    std::string dir;
    std::string message;
  } cases[] = {
      {test::inDir(tmp, "file"), "Please remove file " + test::inDir(tmp, "file") + ", it is in the way\n"},
      {test::inDir(tmp, "file/sub"), "Could not create Trelk directory " + test::inDir(tmp, "file/sub") + " (ec=system:"},
      {test::inDir(tmp, longName), "An error occurred when stat'ing directory " + test::inDir(tmp, longName) + ": system:"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(CommonEnvironment::ensureDirExists(c.dir)) << c.dir;
    // The message is searched for and not compared as a whole, because two of the expected texts
    // end at "system:" and leave the error number open.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.message;
  }
}

TEST_F(EnvironmentCommonTest, UnusableOverrideIsAnErrorNotAnExit) {
  test::writeFile(test::inDir(tmp, "file"), "x");
  // Nothing can be created below a plain file, whatever rights the test runs with; a read-only
  // folder would not stop root.
  const std::string bad = test::inDir(tmp, "file/data");
  env.setTrelkUserDataDir(bad);
  std::string dir = "unchanged";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(env.getTrelkUserDataDir(dir, "Trelk"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, "unchanged");
  EXPECT_TRUE(cap->waitFor("Home directory override " + bad + " not valid"));

  // The same holds for the static resource folder.
  env.setStaticResourceDir(bad);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(env.getResourceDir(dir, "devices"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dir, "unchanged");
}

TEST_F(EnvironmentCommonTest, OverruleTakesASetOverrideAndMakesIt) {
  std::string dir;
  std::string none;
  // An empty override means that none is set: the result is false and the caller goes on with its
  // own search. A set one is created together with its parents and handed back as given.
  EXPECT_FALSE(env.overrule(none, dir));
  std::string fresh = test::inDir(tmp, "fresh/override");
  EXPECT_TRUE(env.overrule(fresh, dir));
  EXPECT_EQ(dir, fresh);
  EXPECT_TRUE(fs::is_directory(fresh));
}

TEST_F(EnvironmentCommonTest, ResourceDirPrefersModuleThenShareThenUserDir) {
  // The lookup returns the path as joined, so the expected string has to keep the "/../". The
  // module folder must exist for this path to work, because the file system passes through it
  // before going up.
  const std::string share = env.moduleDir + "/../share/trelk";
  fs::create_directories(share);
  // Each row takes away the best remaining candidate. With the module folder empty, for instance,
  // the share folder wins although the user folder holds the resource too.
  struct Case {
    bool inModule, inShare, inUser;
    std::string expected;  // empty: not found
  } cases[] = {
      {true, true, true, env.moduleDir},
      {false, true, true, share},
      {false, false, true, test::inDir(tmp, "user")},
      {false, false, false, ""},
  };
  for (const Case& c : cases) {
    // Clears all three places first; otherwise "devices" left in the module folder by the first
    // row would win in the later ones too.
    for (const std::string& base : {env.moduleDir, share, test::inDir(tmp, "user")}) fs::remove_all(base + "/devices");
    if (c.inModule) fs::create_directories(env.moduleDir + "/devices");
    if (c.inShare) test::writeFile(share + "/devices", "a file counts too");
    if (c.inUser) fs::create_directories(test::inDir(tmp, "user/devices"));
    std::string dir = "unchanged";
    EXPECT_EQ(env.getResourceDir(dir, "devices"), !c.expected.empty());
    EXPECT_EQ(dir, c.expected.empty() ? "unchanged" : c.expected);
  }
  // These messages stem from the first, third and fourth rows, which have all run by now.
  EXPECT_TRUE(cap->waitFor("static resource dir: " + env.moduleDir + " contains devices"));
  EXPECT_TRUE(cap->waitFor("user home dir contains resource, falling back to this instead of static resource dir: " +
                           test::inDir(tmp, "user") + " contains devices"));
  EXPECT_TRUE(cap->waitFor("static resource dir not found (" + env.moduleDir +
                           " was base for the search for devices)"));
}

// A program outside the build's folders (built against the engine) finds the build's resources
// after its own folders and before the user data directory.
TEST_F(EnvironmentCommonTest, ResourceDirFallsBackToTheEnginesResourceFolder) {
  // The resource may be a path of several parts. The answer is the base folder that the path is
  // relative to, not the folder that directly holds skin.zip.
  const std::string skin = "skins/trelk/skin.zip";
  std::string dir = "unchanged";
  EXPECT_TRUE(env.getResourceDir(dir, skin));
  EXPECT_EQ(dir, TRELK_TEST_BUILD_RESOURCE_DIR);
  // What the program's own folder holds wins.
  fs::create_directories(env.moduleDir + "/skins/trelk");
  test::writeFile(env.moduleDir + "/" + skin, "own");
  EXPECT_TRUE(env.getResourceDir(dir, skin));
  EXPECT_EQ(dir, env.moduleDir);
}

// An optional resource (a built-in default that may be absent) is looked up without an error.
TEST_F(EnvironmentCommonTest, AMissingOptionalResourceIsNoError) {
  std::string dir = "unchanged";
  EXPECT_FALSE(env.findResourceDir(dir, "users"));
  EXPECT_EQ(dir, "unchanged");
  env.moduleKnown = false;
  EXPECT_FALSE(env.findResourceDir(dir, "users"));
  // hasNow and lines() see only what has already arrived. Without this wait an entry with the
  // wrong level could come in after the loop and go unnoticed.
  ASSERT_TRUE(logSettled());
  EXPECT_TRUE(cap->hasNow("static resource dir not found (" + env.moduleDir +
                            " was base for the search for users)"));
  for (const auto& line : cap->lines()) {
    if (line.text.find("static resource dir not found") != std::string::npos) {
      EXPECT_EQ(line.level, LogMask::TRACE) << line.text;
    }
  }
  // The user folder is a fallback within the search and no source of its own: although it now
  // holds the resource, the lookup fails until the module path is known again.
  fs::create_directories(test::inDir(tmp, "user/users"));
  EXPECT_FALSE(env.findResourceDir(dir, "users"));  // no module path, no search
  env.moduleKnown = true;
  EXPECT_TRUE(env.findResourceDir(dir, "users"));
  EXPECT_EQ(dir, test::inDir(tmp, "user"));
}

TEST_F(EnvironmentCommonTest, ResourceDirOverrideIsTakenAsItIs) {
  // This folder neither exists nor holds the file. An override is created and returned without a
  // check for the resource, so a true result does not promise that the file is there.
  env.setStaticResourceDir(test::inDir(tmp, "resources"));
  std::string dir;
  EXPECT_TRUE(env.getResourceDir(dir, "configuration/trelk_config.ini"));
  EXPECT_EQ(dir, test::inDir(tmp, "resources"));
  EXPECT_TRUE(fs::is_directory(test::inDir(tmp, "resources")));

  env.setStaticResourceDir("");  // cleared: the search runs again
  EXPECT_FALSE(env.getResourceDir(dir, "configuration/trelk_config.ini"));
}

TEST_F(EnvironmentCommonTest, ResourceDirWithoutModulePath) {
  env.moduleKnown = false;
  std::string dir;
  EXPECT_FALSE(env.getResourceDir(dir, "devices"));
  EXPECT_TRUE(cap->waitFor("static resource dir not found (since module path wasn't found)"));
}

TEST_F(EnvironmentCommonTest, FindUserOrDeviceFileLooksInUserDirThenResourceDir) {
  // An entry named "devices" is what makes a folder the answer to a resource lookup for that name,
  // even when it is empty.
  fs::create_directories(env.moduleDir + "/devices");
  fs::create_directories(test::inDir(tmp, "user/roots"));
  test::writeFile(test::inDir(tmp, "user/roots/cacert.pem"), "user");
  test::writeFile(env.moduleDir + "/device.xml", "module");

  std::string path;
  EXPECT_TRUE(env.findUserOrDeviceFile(path, "roots/cacert.pem"));
  EXPECT_EQ(path, test::inDir(tmp, "user/roots/cacert.pem"));
  // Looked up directly in the resource folder, not inside its "devices".
  EXPECT_TRUE(env.findUserOrDeviceFile(path, "device.xml"));
  EXPECT_EQ(path, env.moduleDir + "/device.xml");
  path = "unchanged";
  EXPECT_FALSE(env.findUserOrDeviceFile(path, "missing.txt"));
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(cap->waitFor("searching in: " + env.moduleDir));
}

TEST_F(EnvironmentCommonTest, LanguageRules) {
  // A forced system language beats the file, the first word of the file beats an ordinary system
  // language, and "en" comes last. A file holding only white space counts as no choice: with "nl"
  // set it gives "nl", and an empty file with nothing set gives "en".
  struct Case {
    const char* file;  // content of language.txt; null: no file
    const char* system;
    bool forced;
    std::string expected;
  } cases[] = {
      {"de\n", nullptr, false, "de"},      {"  it  extra", nullptr, false, "it"}, {"", nullptr, false, "en"},
      {" \n\t", "nl", false, "nl"},        {nullptr, nullptr, false, "en"},      {nullptr, "pt", false, "pt"},
      {"de\n", "fr", true, "fr"},
  };
  for (const Case& c : cases) {
    // A new environment for each row keeps a language set by one row out of the next. The user
    // folder is shared, so language.txt has to be removed as well.
    TestEnvironment e;
    e.setTrelkUserDataDir(test::inDir(tmp, "user"));
    fs::remove(test::inDir(tmp, "user/language.txt"));
    if (c.file) test::writeFile(test::inDir(tmp, "user/language.txt"), c.file);
    if (c.system) c.forced ? e.forceSystemLanguage(c.system) : e.setSystemLanguage(c.system);
    EXPECT_EQ(e.getLanguageSetting(), c.expected) << (c.file ? c.file : "(no file)");
  }
  EXPECT_TRUE(cap->waitFor("Language file '" + test::inDir(tmp, "user/language.txt") + "' is invalid"));
  EXPECT_TRUE(cap->waitFor("Got user language pref: de"));
  // The text ends at "0x" because the address after it differs from run to run.
  EXPECT_TRUE(cap->waitFor("Read explicitly set system language: pt (this=0x"));
}

TEST_F(EnvironmentCommonTest, FindFileAcceptsAnyKindOfEntry) {
  fs::create_directories(test::inDir(tmp, "d/sub"));
  test::writeFile(test::inDir(tmp, "d/file"), "x");
  std::string path = "unchanged";
  EXPECT_FALSE(env.findFile(path, test::inDir(tmp, "d"), "none"));
  EXPECT_EQ(path, "unchanged");
  EXPECT_TRUE(env.findFile(path, test::inDir(tmp, "d"), "file"));
  EXPECT_EQ(path, test::inDir(tmp, "d/file"));
  // Only the existence of the entry counts, so a caller that needs a regular file has to check
  // that itself.
  EXPECT_TRUE(env.findFile(path, test::inDir(tmp, "d"), "sub"));
  EXPECT_EQ(path, test::inDir(tmp, "d/sub"));
}

TEST_F(EnvironmentCommonTest, TemplateAndImageFoldersFollowTheModule) {
  test::ScopedConfigurationLocated located;
  std::string dir;
  EXPECT_TRUE(env.getTemplateDirectory(dir));
  // The path is joined without being normalised, and the comparison is one of strings, so "/./"
  // belongs to the expected value.
  EXPECT_EQ(dir, env.moduleDir + "/./templates");
  EXPECT_TRUE(env.getImageDirectory(dir));
  EXPECT_EQ(dir, env.moduleDir + "/./images");
  env.moduleKnown = false;
  dir = "unchanged";
  EXPECT_FALSE(env.getTemplateDirectory(dir));
  EXPECT_EQ(dir, "unchanged");
}

TEST_F(EnvironmentCommonTest, PlainSettersAndPwd) {
  env.setUserAgent("agent/1");
  EXPECT_EQ(env.getUserAgent(), "agent/1");
  // The trailing space is expected: the platform string is "Linux", the OS string is empty, and
  // the display name keeps the space after the platform.
  EXPECT_EQ(env.getPlatformDisplayName(), "Linux ");
  EXPECT_EQ(env.pwd(), fs::current_path().string());
}

}  // namespace
}  // namespace trelk

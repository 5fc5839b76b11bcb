/*
 * Checks how the Unix environment picks the user data folder and the folder of its module, and how
 * it restricts and writes files. The guard classes change the environment variables and the
 * working directory of the whole process and put them back on destruction, so these tests cannot
 * share a process with others running at the same time. Expected module folders are mostly derived
 * from /proc/self/exe.
 */
#include "base/environment_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/environment_linux.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;

namespace trelk {
namespace {

// Sets (or, with null, unsets) an environment variable for one test.
class ScopedEnv {
 public:
  // The old value is copied because the setenv that follows may invalidate the pointer from
  // getenv. The name is kept only as a pointer and has to outlive the object, as the string
  // literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  // Tells a variable that was unset from one set to an empty string, which old_ alone could not
  // do.
  bool had_;
  std::string old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string exePath() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(UnixEnvironmentTest, UserDataDirIsTheHiddenFolderInHome) {
  test::TempDir tmp;
  ScopedEnv home("HOME", test::inDir(tmp, "home").c_str());
  LinuxEnvironment env;
  std::string dir;
  ASSERT_TRUE(env.getTrelkUserDataDir(dir, "Trelk"));
  EXPECT_EQ(dir, test::inDir(tmp, "home/.trelk"));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(UnixEnvironmentTest, UserDataDirInTheWayIsRefused) {
  test::TempDir tmp;
  ScopedEnv home("HOME", tmp.str().c_str());
  test::writeFile(test::inDir(tmp, ".trelk"), "not a folder");
  LinuxEnvironment env;
  std::string dir = "unchanged";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(env.getTrelkUserDataDir(dir, "Trelk"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Please remove file " + test::inDir(tmp, ".trelk") + ", it is in the way\n");
  EXPECT_EQ(dir, "unchanged");
}

TEST(UnixEnvironmentTest, WithoutHomeTheFolderIsBelowALiteralTilde) {
  test::TempDir tmp;
  ScopedEnv home("HOME", nullptr);
  // Nothing expands the tilde, so the folder is created relative to the working directory, and
  // moving into tmp keeps it out of the place where the tests were started. Declared after tmp,
  // the guard leaves the folder before tmp is removed.
  ScopedCwd cwd(tmp.path());
  LinuxEnvironment env;
  std::string dir;
  ASSERT_TRUE(env.getTrelkUserDataDir(dir, "Trelk"));
  EXPECT_EQ(dir, "~/.trelk");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "~" / ".trelk"));
}

TEST(UnixEnvironmentTest, OverrideWinsOverHome) {
  test::TempDir tmp;
  ScopedEnv home("HOME", test::inDir(tmp, "home").c_str());
  LinuxEnvironment env;
  env.setTrelkUserDataDir(test::inDir(tmp, "data"));
  std::string dir;
  ASSERT_TRUE(env.getTrelkUserDataDir(dir, "Trelk"));
  EXPECT_EQ(dir, test::inDir(tmp, "data"));
  // The home folder was never made, so its absence shows that the default folder is not created
  // alongside the override.
  EXPECT_FALSE(fs::exists(test::inDir(tmp, "home")));
}

TEST(UnixEnvironmentTest, MakeFilePrivate) {
  test::ScopedCaptureLog cap;
  test::TempDir tmp;
  const std::string file = test::inDir(tmp, "key");
  test::writeFile(file, "secret");
  ::chmod(file.c_str(), 0644);
  LinuxEnvironment env;
  ASSERT_TRUE(env.makeFilePrivate(file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permission bits, so 0644 must
  // have become exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_FALSE(env.makeFilePrivate(test::inDir(tmp, "missing")));
  EXPECT_TRUE(cap->waitFor("Could not set permission: No such file or directory"));
}

TEST(UnixEnvironmentTest, WriteFullyWritesEverythingAndReportsFailure) {
  test::TempDir tmp;
  const std::string file = test::inDir(tmp, "out");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // This is 1048576 bytes. A single write may take fewer bytes than it is given, so the file's
  // content is compared as well as the result.
  const std::string text(1 << 20, 'x');
  EXPECT_TRUE(writeFully(fd, text));
  ::close(fd);
  EXPECT_EQ(test::fileText(file), text);

  // Writing to this device fails with "no space left", so no disk has to be filled.
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full to provoke a failing write";
  EXPECT_FALSE(writeFully(full, "abc"));
  ::close(full);
}

TEST(UnixEnvironmentTest, ProcSelfMapsGivesTheFolderOfAMappedFile) {
  const fs::path exe(exePath());
  EXPECT_EQ(UnixEnvironment::getModulePathProcSelfMapsUnix(exe.filename().string()), exe.parent_path().string());
  EXPECT_EQ(UnixEnvironment::getModulePathProcSelfMapsUnix("no-such-module.so"), "");
  // No "*trelk*.so" is mapped into the test program.
  EXPECT_EQ(UnixEnvironment::getModulePathProcSelfMapsUnix(""), "");
  // A name that is no valid pattern is no match, not an exception.
  EXPECT_EQ(UnixEnvironment::getModulePathProcSelfMapsUnix("lib(.so"), "");
}

// findModulePath with the loader's answer chosen by the test.
class LoaderSays : public LinuxEnvironment {
 public:
  explicit LoaderSays(std::string path) : path_(std::move(path)) {}
  std::string getDynLibPath() override { return path_; }

 private:
  std::string path_;
};

TEST(UnixEnvironmentTest, FindModulePathFallsBackStepByStep) {
  const fs::path exe(exePath());
  // A loader answer with a real folder is taken as it is, even if that folder does not exist. A
  // bare name is looked up among the mapped files. An empty answer, or one that is not mapped,
  // ends at the executable's folder; the "./" of the last case does not count as a folder.
  struct Case {
    std::string loader;
    std::string expected;
  } cases[] = {
      {"/opt/trelk/lib/libtrelk.so", "/opt/trelk/lib"},           // the loader named a folder
      {exe.filename().string(), exe.parent_path().string()},      // found in /proc/self/maps
      {"", exe.parent_path().string()},                           // from /proc/self/exe
      {"./not-mapped.so", exe.parent_path().string()},
  };
  for (const Case& c : cases) {
    LoaderSays env(c.loader);
    EXPECT_EQ(env.findModulePath(), c.expected) << c.loader;
  }
}

TEST(UnixEnvironmentTest, ModulePathIsComputedOnceAndKept) {
  LinuxEnvironment env;
  std::string first;
  ASSERT_TRUE(env.getModulePath(first));
  EXPECT_FALSE(first.empty());
  // This answer would give "/elsewhere", but the path is kept for the process and not per object.
  // A test that needs its own loader answer has to call findModulePath, which works it out anew.
  LoaderSays other("/elsewhere/libtrelk.so");
  std::string second;
  ASSERT_TRUE(other.getModulePath(second));
  EXPECT_EQ(second, first);
}

TEST(UnixEnvironmentTest, GetLastWord) {
  EXPECT_EQ(StringUtil::getLastWord("a b c"), "c");
  EXPECT_EQ(StringUtil::getLastWord("abc"), "abc");
  // The word is whatever follows the last space, so a trailing space gives an empty one.
  EXPECT_EQ(StringUtil::getLastWord("abc "), "");
  EXPECT_EQ(StringUtil::getLastWord(""), "");
}

}  // namespace
}  // namespace trelk

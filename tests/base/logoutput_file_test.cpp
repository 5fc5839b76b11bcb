/*
 * Checks where log files are placed, how their names are encoded and how their limits are
 * computed. Most tests call createEx with a temporary directory; the output it makes belongs to
 * the running log, so the log is stopped before the file is read. The last test calls the limit
 * functions directly, then reads the same limits back from an output built under changed settings.
 */
#include "base/logoutput_file.h"

#include <climits>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/file_text.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;

TEST(LogOutputFile, RelativeNameLandsInLogsWithTxtAndWritesLines) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  test::TempDir dir;
  LogOutput* made = nullptr;
  ASSERT_TRUE(LogOutputFile::createEx(dir.str(), "app:1-log", &made));
  ASSERT_NE(made, nullptr);
  // The colon becomes %3A and the dash stays. A relative name goes below logs and gets .txt, which
  // name() leaves out.
  const std::string file = test::inDir(dir, "logs/app%3A1-log.txt");
  EXPECT_EQ(made->name(), "app%3A1-log");
  EXPECT_EQ(made->persistentName(), file);
  TLOG_ERROR << "into the file";
  ASSERT_TRUE(cap->waitFor("into the file"));
  LogHandle::stop();  // writes out and closes
  const std::string text = test::fileText(file);
  EXPECT_NE(text.find("] logoutput_file_test.cpp("), std::string::npos);
  EXPECT_NE(text.find("into the file\n"), std::string::npos);
  LogHandle::start();
}

TEST(LogOutputFile, AbsoluteNameIsUsedAsIsWithOnlyItsLastPartEncoded) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  test::TempDir dir;
  LogOutput* made = nullptr;
  const std::string name = test::inDir(dir, "sub/my:log");
  // An absolute name overrides the directory argument and gets neither logs nor .txt, but its
  // parent directory is created.
  ASSERT_TRUE(LogOutputFile::createEx("/ignored", name, &made));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->persistentName(), test::inDir(dir, "sub/my%3Alog"));
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

TEST(LogOutputFile, DisabledDiscUsageMakesNothingAndSucceeds) {
  test::ScopedFreshConfiguration fresh;
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  test::TempDir dir;
  ASSERT_TRUE(Configuration::instance->updateItem(1, "disableDiscUsage=true"));
  LogOutput* made = nullptr;
  // Success without an output: a caller has to check the pointer as well as the result.
  EXPECT_TRUE(LogOutputFile::createEx(dir.str(), "x", &made));
  EXPECT_EQ(made, nullptr);
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(LogOutputFile, UnusableDirectoryFails) {
  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog cap;
  test::TempDir dir;
  test::writeFile(test::inDir(dir, "logs"), "a file in the way");
  // The plain file called logs takes the place of the directory that would be needed.
  EXPECT_FALSE(LogOutputFile::createEx(dir.str(), "x", nullptr));
}

TEST(LogOutputFile, LimitsAreClampedNeverWrapped) {
  EXPECT_EQ(LogOutputFile::sizeLimit(10000), 10000000);
  EXPECT_EQ(LogOutputFile::sizeLimit(0), 0);
  // The setting is multiplied by 1000, and 2147483 is the largest that still fits below INT_MAX,
  // 2147483647.
  EXPECT_EQ(LogOutputFile::sizeLimit(2147483), 2147483000);
  EXPECT_EQ(LogOutputFile::sizeLimit(2147484), INT_MAX);  // * 1000 would pass INT_MAX
  EXPECT_EQ(LogOutputFile::sizeLimit(~0ull), INT_MAX);
  EXPECT_EQ(LogOutputFile::countLimit(5), 5);
  EXPECT_EQ(LogOutputFile::countLimit(4294967298ull), INT_MAX);  // would wrap to 2

  test::ScopedConfigurationLocated located;
  ASSERT_TRUE(Configuration::instance->updateItem(1, "logfileMaxSize=18446744073709551615"));
  ASSERT_TRUE(Configuration::instance->updateItem(2, "logfileMaxCount=4294967298"));
  test::TempDir dir;
  LogOutputFile out("f", test::inDir(dir, "f.txt"));
  EXPECT_EQ(out.file().maxSize(), INT_MAX);
  EXPECT_EQ(out.file().maxCount(), INT_MAX);
}

}  // namespace
}  // namespace trelk

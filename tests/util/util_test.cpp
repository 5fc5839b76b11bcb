/*
 * Drives the functions Boost calls on a failed assertion through both configured outcomes: ending
 * the process with code 1, or throwing AssertionFailedException. The fixture points the user data
 * directory at a temporary one, so that each test can read the crash log back and match it as a
 * whole. The exit case runs in a child process, which leaves this process's own first failure to
 * the throwing case.
 */
#include "util/util.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/assert.hpp>

#include "base/environment.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/temp_dir.h"

namespace {

// "<ISO time with microseconds>: Application thrd {0x...} aborted as assertion '<expr>' failed in
// <file>, line <line> (<function>)"
const char* const LINE_PATTERN =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}: Application thrd \{0x[0-9a-f]+\} aborted as assertion )";

// A file that can't be opened gives an empty string, so a missing crash log shows up as a failed
// match.
std::string readFile(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class AssertionHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    trelk::Environment::accessInstance(false)->setTrelkUserDataDir(dir_.str());
  }
  // The environment instance outlives the fixture and would otherwise keep the path of this test's
  // directory.
  void TearDown() override { trelk::Environment::accessInstance(false)->setTrelkUserDataDir(""); }

  boost::filesystem::path crashLog() const { return dir_ / trelk::CRASH_LOG_FILE; }

  trelk::test::ScopedFreshConfiguration fresh_;
  trelk::test::TempDir dir_;
  trelk::test::ScopedConfigurationLocated located_;
};

// The handler acts only on the first failure of a process: the death test runs in a process
// started afresh, whatever this one has seen before.
TEST_F(AssertionHandler, FirstFailureEndsTheProcessByDefault) {
  // The child runs this test anew: it writes its crash log into the parent's directory.
  static const char kDirVariable[] = "TRELK_TEST_ASSERTION_DIR";
  const char* inherited = std::getenv(kDirVariable);
  const std::string dir = inherited ? inherited : dir_.str();
  ::setenv(kDirVariable, dir.c_str(), 1);
  // In the child, SetUp has just chosen the child's own temporary directory; this call replaces it
  // with the inherited one.
  trelk::Environment::accessInstance(false)->setTrelkUserDataDir(dir);
  const std::string style = ::testing::FLAGS_gtest_death_test_style;
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(boost::assertion_failed("ready", "void start()", "src/x.cpp", 41),
              ::testing::ExitedWithCode(1), "");
  ::unsetenv(kDirVariable);
  std::string text = readFile(crashLog());
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::string(LINE_PATTERN) +
                       R"('ready' failed in src/x\.cpp, line 41 \(void start\(\)\)\n)")))
      << text;
  ::testing::FLAGS_gtest_death_test_style = style;
}

// This has to be the first assertion failure in the running process: after an earlier one the
// handler would stay inert and throw nothing.
TEST_F(AssertionHandler, ThrowsOnceWhenConfiguredNotToExit) {
  // ASSERT, because without this setting the failure below would end the whole test program.
  ASSERT_TRUE(trelk::Configuration::instance->updateItem(1, "exitOnBoostAssertFail=false"));
  { std::ofstream(crashLog().string()) << "earlier line\n"; }
  trelk::test::ScopedCaptureLog cap;

  std::string what;
  try {
    boost::assertion_failed_msg("n < max", "not recorded", "void f(int)", "a/b.cpp", 12);
    ADD_FAILURE() << "no exception";
  } catch (const AssertionFailedException& e) {
    what = e.what();
  }
  const std::string tail =
      "} aborted as assertion 'n < max' failed in a/b.cpp, line 12 (void f(int))";
  EXPECT_EQ(what.rfind("Boost assertion failure: Application thrd {0x", 0), 0u) << what;
  EXPECT_EQ(what.substr(what.size() - tail.size()), tail);
  EXPECT_TRUE(cap->waitFor("Application thrd {"));
  for (const auto& line : cap->lines()) {
    if (line.text.find("aborted as assertion") != std::string::npos) {
      EXPECT_EQ(line.level, trelk::LogMask::ERR);
    }
  }

  // Inert from now on: no line, no log entry, no exception.
  ASSERT_TRUE(cap->flush());
  size_t logged = cap->count("aborted as assertion");
  EXPECT_NO_THROW(boost::assertion_failed("second", "g()", "c.cpp", 1));
  EXPECT_NO_THROW(BOOST_ASSERT_MSG(false, "third"));

  std::string text = readFile(crashLog());
  // The old line in front shows that the handler appends; the full match with a single entry after
  // it shows that the two later failures wrote nothing.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::string("earlier line\n") + LINE_PATTERN +
                       R"('n < max' failed in a/b\.cpp, line 12 \(void f\(int\)\)\n)")))
      << text;
  EXPECT_EQ(text.find("not recorded"), std::string::npos);
  ASSERT_TRUE(cap->flush());
  EXPECT_EQ(cap->count("aborted as assertion"), logged);
  EXPECT_TRUE(cap->absent("not recorded"));
}

}  // namespace

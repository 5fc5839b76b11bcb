#include "support/source_dir.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace trelk {
namespace test {
namespace {

// The tests' helper files are found from the folder CTest runs a binary in, or any other.
TEST(TestSourceDir, HelperFilesAreFoundFromAnyWorkingDirectory) {
  const boost::filesystem::path before = boost::filesystem::current_path();
  TempDir elsewhere;
  ASSERT_EQ(::chdir(elsewhere.str().c_str()), 0);
  const std::string script = testSourcePath("support/ws_peer.py");
  const std::string skin = testSourcePath("../resources/skins/trelk");
  const bool scriptFound = boost::filesystem::is_regular_file(script);
  const bool skinFound = boost::filesystem::is_directory(skin);
  ASSERT_EQ(::chdir(before.string().c_str()), 0);
  EXPECT_TRUE(boost::filesystem::path(script).is_absolute()) << script;
  EXPECT_TRUE(scriptFound) << script;
  EXPECT_TRUE(skinFound) << skin;
  EXPECT_EQ(skin.find(".."), std::string::npos) << skin;
}

}  // namespace
}  // namespace test
}  // namespace trelk

#include "base/environment_linux.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

namespace trelk {
namespace {

TEST(LinuxEnvironmentTest, NamesItsPlatform) {
  LinuxEnvironment env;
  EXPECT_EQ(env.getPlatformString(), "Linux");
  EXPECT_EQ(env.getOsString(), "");
  EXPECT_EQ(env.getPlatformDisplayName(), "Linux ");
}

TEST(LinuxEnvironmentTest, LoaderPathIsTheFileHoldingTheEngine) {
  // The engine is linked statically into the test program, so that file is the program itself.
  const std::string path = dynlibpath::getDynLibPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(boost::filesystem::equivalent(path, "/proc/self/exe"));
  EXPECT_EQ(LinuxEnvironment().getDynLibPath(), path);
}

}  // namespace
}  // namespace trelk

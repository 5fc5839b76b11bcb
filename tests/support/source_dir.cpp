#include "support/source_dir.h"

#include <boost/filesystem/path.hpp>

namespace trelk {
namespace test {

const std::string& testSourceDir() {
  static const std::string dir = TRELK_TEST_SOURCE_DIR;
  return dir;
}

std::string testSourcePath(const std::string& relative) {
  return (boost::filesystem::path(testSourceDir()) / relative).lexically_normal().string();
}

}  // namespace test
}  // namespace trelk

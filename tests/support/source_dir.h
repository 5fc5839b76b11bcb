#pragma once
// Files of the test source folder (scripts, data, reference output), found from any working
// directory. __FILE__ cannot serve: it is relative when the compiler gets relative paths (a
// compiler cache's base folder), and CTest runs the binaries from the build folder.
#include <string>

namespace trelk {
namespace test {

// The tests' source folder (the one holding this file's folder), absolute.
const std::string& testSourceDir();

// `relative` below the tests' source folder, e.g. "support/ws_peer.py"; "../resources/..." reaches
// the project's own files.
std::string testSourcePath(const std::string& relative);

}  // namespace test
}  // namespace trelk

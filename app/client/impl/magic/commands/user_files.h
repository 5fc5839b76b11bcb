#pragma once
// The user data directory as the web UI commands resolve it for the files they keep directly in
// it ("homepage.txt", "language.txt") and the bundles they install below it.
#include <string>

namespace trelk {

// False when the directory for the configured data directory name cannot be resolved or made.
[[nodiscard]] bool userDataDir(std::string& dir);

}  // namespace trelk

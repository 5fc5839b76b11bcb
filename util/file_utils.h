#pragma once
// Reading and replacing whole files, and listing directories.
#include <set>
#include <string>

namespace trelk {

// The whole file, byte for byte; false (and `content` untouched) when it is missing or unreadable.
bool readFile(const std::string& path, std::string& content);
// Replaces the file with exactly `content`: written to a temporary file of its own in the same
// folder, then renamed over `path`, so that a reader, or another replace at the same moment, sees
// one whole content or the other, never a mix. A symbolic link at `path` is replaced, not
// followed. False, with the reason in `error` and no temporary file left, when the temporary file
// cannot be made or written or the rename fails (a folder at `path`, for one); `path` is then
// unchanged.
[[nodiscard]] bool replaceFile(const std::string& path, const std::string& content, std::string& error);
// Adds the names of the regular files directly in `dir` whose extension is `extension` ("txt" and
// ".txt" alike; "*" for every file; "" for names without extension).
bool listFilesInDir(std::set<std::string>& files, const std::string& dir, const std::string& extension);

}  // namespace trelk

namespace trelk {
// The "test-data" folder of the resource directory; ends the process when there is none.
std::string testTrelkDataDirHome();
}  // namespace trelk

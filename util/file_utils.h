#pragma once
// Reading whole files and listing directories.
#include <set>
#include <string>

namespace trelk {

// The whole file, byte for byte; false (and `content` untouched) when it is missing or unreadable.
bool readFile(const std::string& path, std::string& content);
// Adds the names of the regular files directly in `dir` whose extension is `extension` ("txt" and
// ".txt" alike; "*" for every file; "" for names without extension).
bool listFilesInDir(std::set<std::string>& files, const std::string& dir, const std::string& extension);
// True when one of the '/'-separated parts of `path` is exactly "..": such a path can leave the
// folder it is joined to. Nothing is decoded ("%2e%2e" is a plain name).
bool hasParentSegment(const std::string& path);

}  // namespace trelk

namespace trelk {
// The "test-data" folder of the resource directory; ends the process when there is none.
std::string testTrelkDataDirHome();
}  // namespace trelk

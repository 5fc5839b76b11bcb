#include "util/file_utils.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;

void touch(const fs::path& p, const std::string& text = "") { std::ofstream(p.string(), std::ios::binary) << text; }

TEST(ReadFile, ReadsBytesExactlyAndLeavesContentOnFailure) {
  test::TempDir dir;
  const std::string bytes("a\0b\r\nc", 6);
  touch(dir / "f.bin", bytes);
  std::string content = "untouched";
  EXPECT_TRUE(readFile((dir / "f.bin").string(), content));
  EXPECT_EQ(content, bytes);

  content = "untouched";
  EXPECT_FALSE(readFile((dir / "none").string(), content));
  EXPECT_EQ(content, "untouched");

  // A folder opens but cannot be read.
  EXPECT_FALSE(readFile(dir.str(), content));
  EXPECT_EQ(content, "untouched");

  touch(dir / "empty", "");
  EXPECT_TRUE(readFile((dir / "empty").string(), content));
  EXPECT_EQ(content, "");
}

TEST(ListFilesInDir, MatchesExtensionExactlyAndOnlyRegularFiles) {
  test::TempDir dir;
  touch(dir / "a.tpt");
  touch(dir / "a.TPT");
  touch(dir / "a.tpt.bak");
  touch(dir / "noext");
  fs::create_directories(dir / "b.tpt");

  std::set<std::string> files{"kept"};
  EXPECT_TRUE(listFilesInDir(files, dir.str(), "tpt"));
  EXPECT_EQ(files, (std::set<std::string>{"kept", "a.tpt"}));

  files.clear();
  EXPECT_TRUE(listFilesInDir(files, dir.str(), ".tpt"));
  EXPECT_EQ(files, (std::set<std::string>{"a.tpt"}));

  files.clear();
  EXPECT_TRUE(listFilesInDir(files, dir.str(), ""));
  EXPECT_EQ(files, (std::set<std::string>{"noext"}));

  files.clear();
  EXPECT_TRUE(listFilesInDir(files, dir.str(), "*"));
  EXPECT_EQ(files, (std::set<std::string>{"a.tpt", "a.TPT", "a.tpt.bak", "noext"}));
}

TEST(ListFilesInDir, NotADirectoryIsLogged) {
  test::ScopedCaptureLog cap;
  test::TempDir dir;
  std::set<std::string> files;
  const std::string missing = (dir / "missing").string();
  EXPECT_FALSE(listFilesInDir(files, missing, "*"));
  EXPECT_TRUE(cap->waitFor(missing + " is not a directory"));
}

TEST(HasParentSegment, OnlyAWholeDotDotPartCounts) {
  const struct {
    const char* path;
    bool parent;
  } cases[] = {
      {"..", true},        {"../x", true}, {"a/../x", true},     {"/a/..", true}, {"a//../x", true},
      {"", false},         {"x", false},   {"a..b/x", false},    {"...", false},  {".../x", false},
      {"%2e%2e/x", false}, {"./x", false}, {"a/.hidden", false}, {"/", false},    {"a/..b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasParentSegment(c.path), c.parent) << c.path;
}

}  // namespace
}  // namespace trelk

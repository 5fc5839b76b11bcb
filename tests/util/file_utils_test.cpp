#include "util/file_utils.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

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

size_t entries(const fs::path& dir) {
  size_t n = 0;
  for (fs::directory_iterator it(dir), end; it != end; ++it) ++n;
  return n;
}

TEST(ReplaceFile, WritesExactlyTheContentAndReplacesALinkNotItsTarget) {
  test::TempDir dir;
  const std::string path = (dir / "f.txt").string();
  std::string error;
  for (const std::string& content : {std::string("first\n"), std::string("de"), std::string(), std::string("a\0b", 3)}) {
    ASSERT_TRUE(replaceFile(path, content, error)) << error;
    std::string read;
    ASSERT_TRUE(readFile(path, read));
    EXPECT_EQ(read, content);
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  touch(dir / "target", "kept");
  const fs::path link = dir / "link";
  fs::create_symlink(dir / "target", link);
  ASSERT_TRUE(replaceFile(link.string(), "new", error)) << error;
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  std::string read;
  ASSERT_TRUE(readFile((dir / "target").string(), read));
  EXPECT_EQ(read, "kept");
}

TEST(ReplaceFile, AFailureLeavesThePathAndNoTemporaryFile) {
  test::TempDir dir;
  fs::create_directories(dir / "folder" / "inner");
  std::string error;
  EXPECT_FALSE(replaceFile((dir / "folder").string(), "x", error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inner"));
  EXPECT_EQ(entries(dir.path()), 1u);
  error.clear();
  EXPECT_FALSE(replaceFile((dir / "missing" / "f").string(), "x", error));
  EXPECT_NE(error.find("temporary"), std::string::npos) << error;
}

// Writers at the same moment: a reader only ever sees one writer's whole content.
TEST(ReplaceFile, ConcurrentWritersNeverLeaveAMix) {
  test::TempDir dir;
  const std::string path = (dir / "f.txt").string();
  constexpr int kWriters = 4;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(20000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        std::string error;
        if (!replaceFile(path, content, error)) ++failures;
      }
    });
  }
  int mixed = 0;
  std::thread reader([&] {
    while (!done) {
      std::string read;
      if (!readFile(path, read) || read.empty()) continue;
      const size_t w = static_cast<size_t>(read[0] - 'a');
      if (read.size() != 20000 + w || read.find_first_not_of(read[0]) != std::string::npos) ++mixed;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(entries(dir.path()), 1u);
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

}  // namespace
}  // namespace trelk

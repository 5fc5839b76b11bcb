#include "util/rotating_file.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/file_utils.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;

std::string contents(const fs::path& p) {
  std::string s;
  readFile(p.string(), s);
  return s;
}

void writeLine(RotatingFile& f, const std::string& line) {
  fs::ofstream& os = f.getOfStream();
  ASSERT_TRUE(os.is_open());
  os << line << '\n';
  os.flush();
}

TEST(RotatingFile, RotatesBeforeTheLineThatFollowsAnOversizedFile) {
  test::TempDir dir;
  RotatingFile f(dir / "x.txt", 100, 3);
  const std::string line(49, 'a');  // 50 bytes with the newline
  writeLine(f, line);
  writeLine(f, line);
  writeLine(f, line);  // position 100 does not rotate yet: the file grows to 150
  EXPECT_EQ(fs::file_size(dir / "x.txt"), 150u);
  EXPECT_FALSE(fs::exists(dir / "x.txt.1"));

  writeLine(f, "second");
  EXPECT_EQ(fs::file_size(dir / "x.txt.1"), 150u);
  EXPECT_EQ(contents(dir / "x.txt"), "second\n");

  // Two more rotations: ".1" moves to ".2", the oldest is replaced, never more than 3 files.
  for (int round = 0; round < 2; ++round) {
    writeLine(f, line);
    writeLine(f, line);  // 7 + 100 bytes: the next line rotates
    writeLine(f, "round" + std::to_string(round));
  }
  EXPECT_EQ(contents(dir / "x.txt"), "round1\n");
  EXPECT_EQ(contents(dir / "x.txt.1").substr(0, 7), "round0\n");
  EXPECT_EQ(contents(dir / "x.txt.2").substr(0, 7), "second\n");
  EXPECT_EQ(f.countFiles(), 3);
  EXPECT_FALSE(fs::exists(dir / "x.txt.3"));
}

TEST(RotatingFile, CountBelowTwoKeepsCurrentAndOneOlderFile) {
  for (int count : {0, 1}) {
    test::TempDir dir;
    RotatingFile f(dir / "l.txt", 5, count);
    EXPECT_EQ(f.maxCount(), 2);
    for (int i = 0; i < 4; ++i) writeLine(f, "line-" + std::to_string(i));
    EXPECT_TRUE(fs::exists(dir / "l.txt.1"));
    EXPECT_FALSE(fs::exists(dir / "l.txt.2"));
    EXPECT_EQ(contents(dir / "l.txt"), "line-3\n");
  }
}

TEST(RotatingFile, LargeFileFromAnEarlierRunIsRotatedFirst) {
  test::TempDir dir;
  { std::ofstream(((dir / "old.txt").string())) << std::string(200, 'z'); }
  RotatingFile f(dir / "old.txt", 100, 5);
  EXPECT_FALSE(f.shouldRotate());  // nothing open yet
  writeLine(f, "first");           // opens: position 200, the next line rotates
  writeLine(f, "second");
  EXPECT_EQ(fs::file_size(dir / "old.txt.1"), 206u);
  EXPECT_EQ(contents(dir / "old.txt"), "second\n");
}

TEST(RotatingFile, FilePathsCountAndRemoval) {
  test::TempDir dir;
  RotatingFile f(dir / "r.txt", 10, 5);
  EXPECT_EQ(f.filePath(0), dir / "r.txt");
  EXPECT_EQ(f.filePath(3).string(), (dir / "r.txt").string() + ".3");
  EXPECT_EQ(f.countFiles(), 0);
  writeLine(f, "a");
  f.rotate();  // only renames the current file
  EXPECT_EQ(f.countFiles(), 1);
  writeLine(f, "b");
  EXPECT_EQ(f.countFiles(), 2);
  f.removeFileRotations();
  EXPECT_EQ(f.countFiles(), 0);
  writeLine(f, "c");  // reopened by the next line
  EXPECT_EQ(contents(dir / "r.txt"), "c\n");
}

TEST(RotatingFile, UnopenableFileLeavesStreamClosedAndRetries) {
  test::TempDir dir;
  RotatingFile f(dir / "missing" / "f.txt", 10, 2);
  EXPECT_FALSE(f.getOfStream().is_open());
  fs::create_directories(dir / "missing");
  EXPECT_TRUE(f.getOfStream().is_open());
}

TEST(EncodeFilename, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a:b%c", "a%3Ab%25c"},
      {std::string("caf\xE9"), "caf%E9"},
      {"name.", "name%2E"},
      {"name ", "name%20"},
      {"a.b", "a.b"},
      {"x/y\\z\"<>|?*", "x%2Fy%5Cz%22%3C%3E%7C%3F%2A"},
      {std::string("tab\tdel\x7F"), std::string("tab%09del\x7F")},
      {"CON", "%43ON"},
      {"CON.txt", "%43ON.txt"},
      {"con", "con"},
      {"CONSOLE", "CONSOLE"},
      {"COM0", "COM0"},
      {"COM1", "%43OM1"},
      {"LPT9.log", "%4CPT9.log"},
      {"NUL", "%4EUL"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeFilename(c.first), c.second) << c.first;
  EXPECT_EQ(encodeFilename(encodeFilename("a%b")), "a%2525b");
}

TEST(EncodeFilenamePart, KeepsDirectories) {
  EXPECT_EQ(encodeFilenamePart("C:/logs/a:b"), "C:/logs/a%3Ab");
  EXPECT_EQ(encodeFilenamePart("a:b"), "a%3Ab");
  EXPECT_EQ(encodeFilenamePart("/dir/"), "/dir/");
}

}  // namespace
}  // namespace trelk

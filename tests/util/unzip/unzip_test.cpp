// Covers util/unzip/unzip.cpp: archives made by zip and python's zipfile, unpacked and compared
// with Debian's unzip; hostile names, links, bombs and corrupt data; the messages; one at a time.
#include "util/unzip/unzip.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/file_text.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/zip_of_zeros.h"

namespace trelk {
namespace {

namespace fs = boost::filesystem;

// Writes the archive `path` with python's zipfile. `members` is python: a list of
// (ZipInfo or name, bytes) pairs; `zipfile` and `z` (ZipInfo) are in scope.
void pythonZip(const std::string& path, const std::string& members) {
  // The members are pasted in as source, while the path travels as an argument and needs no
  // quoting. link() marks a symbolic link: Unix mode 0o120777 in the upper 16 bits of the
  // attributes, system 3 for Unix, and the link's target as the data.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipInfo\n"
      "def link(name, target):\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    info.external_attr = 0o120777 << 16\n"
      "    info.create_system = 3\n"
      "    return (info, target)\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as f:\n"
      "    for name, data in " +
      members +
      ":\n"
      "        f.writestr(name, data)\n";
  // A failed assertion marks the test as failed and leaves this helper, but the calling test
  // carries on.
  ASSERT_EQ(test::runProgram({"python3", "-c", script, path}, 60000), 0) << members;
}

// Writes the archive `path` byte by byte, every member stored: `members` is python, a list of
// (name bytes, data bytes), so names may hold anything zipfile would mend.
void rawZip(const std::string& path, const std::string& members) {
  // The head holds the fields that local and central headers share, from the version needed to the
  // extra length. A central record stores the offset of its member, which is the length of the
  // local part before that member is added, so it has to be built first. Stored data has the same
  // size packed and unpacked.
  const std::string script =
      "import struct, sys, zlib\n"
      "local, central = b'', b''\n"
      "members = " +
      members +
      "\n"
      "for name, data in members:\n"
      "    crc = zlib.crc32(data)\n"
      "    head = struct.pack('<HHHHHIIIHH', 20, 0, 0, 0, 0, crc, len(data), len(data), len(name), "
      "0)\n"
      "    central += b'PK\\x01\\x02' + struct.pack('<H', 20) + head + struct.pack('<HHHII', 0, 0, "
      "0, 0, len(local))"
      " + name\n"
      "    local += b'PK\\x03\\x04' + head + name + data\n"
      "end = b'PK\\x05\\x06' + struct.pack('<HHHHIIH', 0, 0, len(members), len(members), "
      "len(central), len(local), 0)\n"
      "open(sys.argv[1], 'wb').write(local + central + end)\n";
  ASSERT_EQ(test::runProgram({"python3", "-c", script, path}, 60000), 0) << members;
}

// Runs a shell line (the test's own paths only).
void shell(const std::string& line) {
  ASSERT_EQ(test::runProgram({"sh", "-c", line}, 60000), 0) << line;
}

// Every entry below root that does not lie below `target`, links not followed.
std::set<std::string> entriesOutside(const fs::path& root, const fs::path& target) {
  std::set<std::string> found;
  // The closing slash keeps a sibling such as "target2" from counting as below "target".
  const std::string prefix = target.string() + "/";
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const std::string p = it->path().string();
    if (p == target.string() || p.rfind(prefix, 0) == 0) continue;
    // Names are given relative to the root, so tests can compare them with fixed names whatever
    // the temporary folder is called.
    found.insert(fs::relative(it->path(), root).string());
  }
  return found;
}

uint64_t bytesBelow(const fs::path& dir) {
  uint64_t total = 0;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    // The status of the entry itself is asked for, so a link to a file does not add the size of
    // the file it points to.
    if (fs::is_regular_file(fs::symlink_status(it->path()))) total += fs::file_size(it->path());
  }
  return total;
}

// Gives a test its own root with two folders: "target", where archives are unpacked, and
// "outside", which lies beyond it and would show a stray write.
class UnzipTest : public ::testing::Test {
 protected:
  UnzipTest() : archive_((root_ / "archive.zip").string()), target_(root_ / "target") {
    fs::create_directories(target_);
    fs::create_directories(root_ / "outside");
  }

  // The archive unpacked into the target; the log lines it made are in log_.
  bool unpack() { return unzip(archive_, target_.string()); }
  std::set<std::string> outside() const { return entriesOutside(root_.path(), target_); }
  // What the root holds beside the target once the archive is written and nothing has escaped.
  static std::set<std::string> untouched() { return {"archive.zip", "outside"}; }

  // Must stay the first member, because the constructor builds the archive and target paths from
  // it.
  test::TempDir root_;
  std::string archive_;
  fs::path target_;
  test::ScopedCaptureLog log_;
};

TEST_F(UnzipTest, UnpacksWhatUnzipUnpacks) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "trelk");
  fs::create_directories(src / "static/a/b");
  fs::create_directories(src / "firmware");
  test::writeFile((src / "trelk/utrelk_queries.xml").string(), "<utrelk_queries/>\n");
  test::writeFile((src / "static/a/b/c.txt").string(), "three levels down");
  test::writeFile((src / "static/empty").string(), "");
  test::writeFile((src / "manifest.json").string(), "{\"manifest_version\": 1}");
  std::string big;
  // Gives 100000 varied bytes, so lost or swapped blocks would show in the comparison. The largest
  // product, 99999 * 7919 = 791892081, still fits an int.
  for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 7919) >> 3);
  test::writeFile((src / "firmware/image.bin").string(), big);
  const struct {
    const char* name;
    const char* options;
  } archives[] = {
      {"with folder entries", "-r -q"},
      {"files only", "-r -q -D"},  // "trelk/utrelk_queries.xml" comes without "trelk/"
      {"stored", "-r -q -0"},
  };
  for (const auto& a : archives) {
    SCOPED_TRACE(a.name);
    fs::remove_all(target_);
    fs::remove_all(root_ / "ref");
    // zip adds to an archive that already exists, so the last round's file has to go. The target
    // is removed too, which leaves it to the unpacking to create it.
    fs::remove(archive_);
    shell("cd '" + src.string() + "' && zip " + a.options + " '" + archive_ + "' .");
    ASSERT_TRUE(unpack());
    shell("unzip -q '" + archive_ + "' -d '" + (root_ / "ref").string() + "'");
    // An exit code of 0 means that neither tree has a file the other lacks and that the contents
    // agree.
    EXPECT_EQ(test::runProgram({"diff", "-r", target_.string(), (root_ / "ref").string()}), 0);
    EXPECT_EQ(test::fileText((target_ / "firmware/image.bin").string()), big);
  }
}

TEST_F(UnzipTest, AnEmptyArchiveMakesNothing) {
  pythonZip(archive_, "[]");
  // Removed beforehand, so that the last check can tell whether unpacking created it: an archive
  // without members succeeds and leaves no folder.
  fs::remove_all(target_);
  EXPECT_TRUE(unpack());
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(UnzipTest, NamesThatLeaveTheTargetFailTheArchive) {
  // The names cover different ways to be refused. "x/../" would resolve to a place inside the
  // target and is refused all the same, and the name with a NUL would look like a plain "ok" if it
  // were read as a C string.
  const struct {
    const char* what;
    std::string name;  // python bytes expression of the refused member's name
  } cases[] = {
      {"parent", "b'../evil'"},
      {"parent inside", "b'a/../../evil'"},
      {"NUL-cut", "b'ok\\0/../../evil'"},
      {"too long", "b'a' * 1100"},
      {"only parent", "b'..'"},
      {"parent folder", "b'x/../'"},
      {"empty", "b''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(archive_);
    rawZip(archive_, "[(b'first.txt', b'1'), (" + c.name + ", b'evil')]");
    // Without this the wait below could be satisfied by the failure line of an earlier case.
    log_->clear();
    EXPECT_FALSE(unpack());
    EXPECT_TRUE(log_->waitFor("Unzip failure: Could not extract file '"));
    EXPECT_EQ(test::fileText((target_ / "first.txt").string()), "1");  // members before it stay
    EXPECT_EQ(outside(), untouched());
    // The set above covers the root and what lies below it, so the folder over the root is checked
    // separately.
    EXPECT_FALSE(fs::exists(root_.path().parent_path() / "evil"));
  }
  // The longest name taken: 1025 bytes.
  fs::remove(archive_);
  // Four parts of 255 bytes, four slashes and a final "q" make 4 * 255 + 4 + 1 = 1025. Nesting
  // keeps the single parts within the usual file name limit of 255 bytes.
  rawZip(archive_,
         "[(b'/'.join([b'n' * 255, b'm' * 255, b'o' * 255, b'p' * 255, b'q']), b'deep')]");
  EXPECT_TRUE(unpack());
  const std::string deep = std::string(255, 'n') + "/" + std::string(255, 'm') + "/" +
                           std::string(255, 'o') + "/" + std::string(255, 'p') + "/q";
  ASSERT_EQ(deep.size(), kMaxZipMemberNameLength);
  EXPECT_EQ(test::fileText((target_ / deep).string()), "deep");
}

TEST_F(UnzipTest, MemberNamesInLogLinesHaveTheirControlBytesEscaped) {
  // A refused name is named twice: where it is refused and in the summary of the failure.
  rawZip(archive_, "[(b'../x\\n2027-01-01 forged\\r\\x1b', b'')]");
  EXPECT_FALSE(unpack());
  // Python turned the escapes into real control bytes in the member's name, whereas the text
  // expected here has a backslash followed by a letter.
  EXPECT_TRUE(log_->waitFor("Refusing zip member name '../x\\n2027-01-01 forged\\r\\x1b'"));
  EXPECT_TRUE(log_->waitFor("Could not extract file '../x\\n2027-01-01 forged\\r\\x1b'"));
  // Goes through the whole capture, so a raw control byte in some other message would be noticed
  // as well.
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.text.find_first_of("\n\r\x1b"), std::string::npos) << line.text;
  }
}

TEST_F(UnzipTest, ALeadingSlashStaysBelowTheTarget) {
  pythonZip(archive_, "[(z('/abs/x'), b'data')]");
  EXPECT_TRUE(unpack());
  // The leading slash is dropped and the rest is taken relative to the target, so "/abs/x" lands
  // at "abs/x" below it.
  EXPECT_EQ(test::fileText((target_ / "abs/x").string()), "data");
  EXPECT_EQ(outside(), untouched());
}

TEST_F(UnzipTest, LinksInTheArchiveBecomeFiles) {
  // zip -y stores the link itself.
  const fs::path src = root_ / "src";
  fs::create_directories(src);
  fs::create_symlink(root_ / "outside", src / "lnk");
  shell("cd '" + src.string() + "' && zip -q -y '" + archive_ + "' lnk");
  // The sources must be gone before the check at the end, which expects nothing but the archive
  // and "outside" beside the target.
  fs::remove_all(src);
  ASSERT_TRUE(unpack());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_ / "lnk")));
  // The link's data is the path it pointed to, and that path becomes the file's text.
  EXPECT_EQ(test::fileText((target_ / "lnk").string()), (root_ / "outside").string());

  // A link member followed by a member below it: the second cannot pass through the first.
  fs::remove(archive_);
  // "l2" is unpacked as a regular file, so "l2/evil" finds no folder to go into and the archive
  // fails.
  pythonZip(archive_, "[link('l2', '" + (root_ / "outside").string() + "'), ('l2/evil', b'x')]");
  EXPECT_FALSE(unpack());
  EXPECT_EQ(outside(), untouched());
}

TEST_F(UnzipTest, NoWriteFollowsALinkAlreadyThere) {
  test::writeFile((root_ / "outside/file").string(), "kept");
  fs::create_symlink(root_ / "outside", target_ / "dir");
  fs::create_symlink(root_ / "outside/file", target_ / "file");
  // Covers a file below a linked folder, the linked folder as a member of its own, a new folder
  // below the link, and a file whose own name is a link.
  const char* const members[] = {"[('dir/x', b'evil')]", "[('dir/', b''), ('dir/x', b'evil')]",
                                 "[('dir/sub/', b'')]", "[('file', b'evil')]"};
  for (const char* m : members) {
    SCOPED_TRACE(m);
    fs::remove(archive_);
    pythonZip(archive_, m);
    EXPECT_FALSE(unpack());
    // "outside/file" was put there by this test; an entry such as "outside/x" would mean that a
    // write went through the link.
    EXPECT_EQ(outside(), (std::set<std::string>{"archive.zip", "outside", "outside/file"}));
    EXPECT_EQ(test::fileText((root_ / "outside/file").string()), "kept");
  }
}

TEST_F(UnzipTest, WritingStopsAtTheByteLimit) {
  // 300 MiB of zeros, about 300 KiB compressed.
  ASSERT_EQ(test::writeZipOfZeros(archive_, 300), 0);
  // The archive is under 2 MiB, so the refusal has to come from the unpacked size. The limit of
  // 268435456 bytes is 256 MiB, below the 300 MiB of zeros.
  EXPECT_LT(fs::file_size(archive_), 2u << 20);
  EXPECT_FALSE(unpack());
  // Allows the written files to pass the limit by up to 16384 bytes.
  EXPECT_LE(bytesBelow(target_), kMaxUnzipBytes + 16384);
  EXPECT_TRUE(log_->waitFor("unpacks to more than 268435456 bytes"));
}

TEST_F(UnzipTest, MembersAreCountedAsTheyCome) {
  // Makes f0 to f10000, one member over the limit. The count grows during unpacking, so the
  // 10000th member, f9999, is still written and the failure comes at f10000.
  pythonZip(archive_, "[('f%d' % i, b'') for i in range(10001)]");
  EXPECT_FALSE(unpack());
  EXPECT_TRUE(log_->waitFor("holds more than 10000 members"));
  EXPECT_TRUE(fs::exists(target_ / "f9999"));
  EXPECT_FALSE(fs::exists(target_ / "f10000"));
}

TEST_F(UnzipTest, ACorruptMemberFails) {
  // Stored, not deflated, so the text stands in the archive as it is and can be found and altered
  // below.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as f:\n"
      "    f.writestr('data.txt', b'the stored text')\n";
  ASSERT_EQ(test::runProgram({"python3", "-c", script, archive_}), 0);
  std::string bytes = test::fileText(archive_);
  const std::string::size_type at = bytes.find("stored text");
  ASSERT_NE(at, std::string::npos);
  // Flips the lowest bit and turns "s" into "r". The length stays the same, so the checksum is
  // what gives the change away.
  bytes[at] ^= 0x01;
  test::writeFile(archive_, bytes);
  EXPECT_FALSE(unpack());
  EXPECT_TRUE(log_->waitFor("CRC mismatch in zip member data.txt"));
  EXPECT_TRUE(log_->waitFor("Unzip failure: Could not extract file 'data.txt'"));
}

TEST_F(UnzipTest, MessagesOfFilesThatAreNoArchive) {
  const std::string missing = (root_ / "missing.zip").string();
  EXPECT_FALSE(unzip(missing, target_.string()));
  EXPECT_TRUE(log_->waitFor("Could not open zip file " + missing + ": No such file or directory"));

  const std::string text = test::writeFile((root_ / "text.zip").string(), "just some text\n");
  EXPECT_FALSE(unzip(text, target_.string()));
  EXPECT_TRUE(log_->waitFor("Could not open zip file " + text));
  // The log has to be flushed before asking for absence, or a line still on its way would be
  // missed. The file could be opened, so no system error follows its name after a colon.
  ASSERT_TRUE(log_->flush());
  EXPECT_TRUE(log_->absent("Could not open zip file " + text + ":"));
}

TEST_F(UnzipTest, AMemberOfAnUnknownMethodIsNotOpened) {
  rawZip(archive_, "[(b'first.txt', b'1'), (b'packed', b'data')]");
  // The second member's method, in its local and its central header, becomes 99.
  std::string bytes = test::fileText(archive_);
  // The search starts at 1 to pass over the first member's header at 0; the search from the end
  // below finds the second member's central header.
  const std::string::size_type local = bytes.find("PK\x03\x04", 1);
  const std::string::size_type central = bytes.rfind("PK\x01\x02");
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(central, std::string::npos);
  bytes[local + 8] = 99;
  // The method sits two bytes later than in the local header, because a central header has an
  // extra version field before it.
  bytes[central + 10] = 99;
  test::writeFile(archive_, bytes);
  EXPECT_FALSE(unpack());
  EXPECT_TRUE(log_->waitFor("Could not open zip file member packed"));
  EXPECT_TRUE(log_->waitFor("Unzip failure: Could not extract file 'packed'"));
  EXPECT_EQ(test::fileText((target_ / "first.txt").string()), "1");
  EXPECT_FALSE(fs::exists(target_ / "packed"));
}

TEST_F(UnzipTest, AFileOverAFolderNamesTheQuotedPath) {
  fs::create_directories(target_ / "d\"q&x");
  pythonZip(archive_, "[('d\"q&x', b'data')]");
  EXPECT_FALSE(unpack());
  // Inside the quoted path an ampersand goes before a quote and before another ampersand, so d"q&x
  // is shown as d&"q&&x. Error 21 is Linux's code for opening a folder for writing.
  EXPECT_TRUE(log_->waitFor("Failure when opening output file for zip member \"" +
                            target_.string() + "/d&\"q&&x\": 21 - Is a directory"));
}

TEST_F(UnzipTest, OneUnpackingAtATime) {
  (void)Log::enableEnum(Log::INSTALLER, LogMask::VERB1, __FILE__, __LINE__);
  constexpr int kMembers = 30;
  const std::string members =
      "[('m%d' % i, b'x' * 5000) for i in range(" + std::to_string(kMembers) + ")]";
  const std::string first = (root_ / "first.zip").string();
  const std::string second = (root_ / "second.zip").string();
  pythonZip(first, members);
  pythonZip(second, members);
  const std::string targets[] = {(root_ / "t1").string(), (root_ / "t2").string()};
  bool results[2] = {false, false};
  // The threads write to separate elements of the results, which are read after both joins.
  std::thread a([&] { results[0] = unzip(first, targets[0]); });
  std::thread b([&] { results[1] = unzip(second, targets[1]); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  ASSERT_TRUE(log_->waitForCount("Extracted file", 2 * kMembers));
  // After each "..continuing" come all members of one archive, none of the other's.
  std::vector<std::string> sequence;
  for (const auto& line : log_->lines()) {
    if (line.text.find("..continuing") != std::string::npos) sequence.push_back("start");
    for (const std::string& t : targets) {
      // A log line is put down to an archive by the target folder it names, since the member names
      // are the same in both.
      if (line.text.find("Extracted file " + t + "/") != std::string::npos) sequence.push_back(t);
    }
  }
  // Two runs of one start and 30 members give 62 entries.
  ASSERT_EQ(sequence.size(), 2u * (kMembers + 1));
  for (int run = 0; run < 2; ++run) {
    const size_t begin = run * (kMembers + 1);
    EXPECT_EQ(sequence[begin], "start");
    // Either thread may win, so members are compared with the first of their own run, not with a
    // fixed target.
    for (int i = 1; i <= kMembers; ++i) EXPECT_EQ(sequence[begin + i], sequence[begin + 1]) << i;
  }
  // Entries 1 and 32 are the first members of the two runs and must come from different archives.
  EXPECT_NE(sequence[1], sequence[kMembers + 2]);
}

}  // namespace
}  // namespace trelk

// Covers app/client/impl/guirep/bundle_files.cpp.
#include "app/client/impl/guirep/bundle_files.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/file_text.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace trelk {
namespace {

// The i / 7 term keeps 1024-byte blocks from being alike: i * 131 alone repeats every 256 bytes,
// so a block read twice or out of order would go unnoticed. For i = 7 the byte is (917 + 1) & 0xFF
// = 150.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

// Sizes around the 1024-byte read block, and one of many blocks.
TEST(BundleFilesTest, Md5EqualsMd5sum) {
  test::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string path = test::writeFile((dir / "f.bin").string(), patterned(size));
    std::string md5;
    ASSERT_TRUE(md5OfFile(path, md5));
    EXPECT_EQ(md5, test::md5sum(path));
    EXPECT_EQ(md5.size(), 32u);
    EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // A marker: both failures below must leave the out-parameter alone.
  std::string untouched = "x";
  EXPECT_FALSE(md5OfFile((dir / "missing").string(), untouched));
  // On Linux a folder can be opened for reading and only the read fails, so this is another
  // failure than the missing file.
  EXPECT_FALSE(md5OfFile(dir.str(), untouched));
  EXPECT_EQ(untouched, "x");
}

TEST(BundleFilesTest, ChecksumRecordHoldsTheDigitsAloneAndReadsBackStripped) {
  test::TempDir dir;
  const std::string path = (dir / "skin.zip.md5").string();
  std::string md5;
  EXPECT_FALSE(readChecksumFile(path, md5));
  ASSERT_TRUE(writeChecksumFile(path, "0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(test::fileText(path), "0123456789abcdef0123456789abcdef");
  // Blanks, a tab and a line end around the digits, as a record written by other means may have,
  // must not spoil a comparison of checksums.
  test::writeFile(path, " \t0123456789abcdef0123456789abcdef\r\n");
  ASSERT_TRUE(readChecksumFile(path, md5));
  EXPECT_EQ(md5, "0123456789abcdef0123456789abcdef");
  // Missing parent folders are not created; the write fails.
  EXPECT_FALSE(writeChecksumFile((dir / "no/such/folder/x.md5").string(), md5));
}

TEST(BundleFilesTest, ModificationTimesInSecondsAndZeroForAMissingFile) {
  test::TempDir dir;
  const std::string path = test::writeFile((dir / "f").string(), "x");
  EXPECT_TRUE(setModificationTime(path, 1600000000));
  EXPECT_EQ(getModificationTime(path), 1600000000);
  std::string out;
  // The stat program is asked as well, since a setter and a getter that shared a wrong unit would
  // still agree with each other.
  ASSERT_EQ(test::runProgram({"stat", "-c", "%Y", path}, "", out), 0);
  EXPECT_EQ(out, "1600000000\n");
  // Zero stands for "no such file", so a file dated at the epoch itself cannot be told from a
  // missing one.
  EXPECT_EQ(getModificationTime((dir / "missing").string()), 0);
  EXPECT_FALSE(setModificationTime((dir / "missing").string(), 1600000000));
}

}  // namespace
}  // namespace trelk

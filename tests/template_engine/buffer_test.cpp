#include "template_engine/buffer.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "template_engine/object.h"

namespace TPT {
namespace {

std::string readAll(Buffer& b) {
  std::string text;
  while (b) text += b.getnextchar();
  return text;
}

std::string patterned(size_t n) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST(BufferTest, FileIsReadInChunksAndReadAgainAfterSeek) {
  trelk::test::TempDir dir;
  const std::string path = trelk::test::inDir(dir, "page.tpt");
  const std::string text = patterned(20 * 1024) + "\r\n\x01\xff";
  trelk::test::writeFile(path, text);
  Buffer b(path.c_str());
  EXPECT_EQ(b.getname(), path);
  EXPECT_EQ(b.size(), Buffer::kChunkSize);  // nothing loaded beyond the first chunk
  EXPECT_EQ(readAll(b), text);
  EXPECT_EQ(b.size(), text.size());
  EXPECT_FALSE(b);
  ASSERT_FALSE(b.seek(0));
  EXPECT_TRUE(b);
  EXPECT_EQ(readAll(b), text);
  b.reset();
  EXPECT_EQ(b.getnextchar(), 'a');
}

TEST(BufferTest, SeekLoadsAndRefusesBeyondTheEnd) {
  std::istringstream in(patterned(10000));
  Buffer b(&in);
  EXPECT_EQ(b.getname(), "<stream>");
  ASSERT_FALSE(b.seek(9000));
  EXPECT_EQ(b.offset(), 9000u);
  EXPECT_EQ(b.getnextchar(), patterned(10000)[9000]);
  ASSERT_FALSE(b.seek(10000));  // the end itself
  EXPECT_FALSE(b);
  EXPECT_TRUE(b.seek(10001));
  EXPECT_EQ(b.offset(), 10000u);
}

TEST(BufferTest, IndexLoadsAndThrowsBeyondTheEnd) {
  std::istringstream in(patterned(5000));
  Buffer b(&in);
  EXPECT_EQ(b[4999], patterned(5000)[4999]);
  try {
    (void)b[5000];
    FAIL() << "no exception";
  } catch (const tptexception& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds");
  }
  EXPECT_EQ(b.offset(), 0u);
}

TEST(BufferTest, UngetStepsBackButNotBeforeTheStart) {
  Buffer b("ab", 2);
  EXPECT_EQ(b.getname(), "<memory>");
  EXPECT_TRUE(b.unget());
  EXPECT_EQ(b.getnextchar(), 'a');
  EXPECT_EQ(b.getnextchar(), 'b');
  EXPECT_FALSE(b);
  EXPECT_FALSE(b.unget());
  EXPECT_TRUE(b);
  EXPECT_EQ(b.getnextchar(), 'b');
  EXPECT_EQ(b.getnextchar(), 0);  // at the end
  EXPECT_FALSE(b);
}

TEST(BufferTest, EmptySourcesAreDoneAtOnce) {
  Buffer missing("/nonexistent/dir/x.tpt");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(missing.getname(), "/nonexistent/dir/x.tpt");
  Buffer none("", 0);
  EXPECT_FALSE(none);
  std::istringstream in("");
  Buffer stream(&in);
  EXPECT_FALSE(stream);
}

TEST(BufferTest, RangeCopiesPartOfAnotherBuffer) {
  std::istringstream in(patterned(9000));
  Buffer source(&in);
  Buffer range(source, 4000, 8200);
  EXPECT_EQ(range.getname(), "<buffer>");
  EXPECT_EQ(readAll(range), patterned(9000).substr(4000, 4200));
  Buffer clipped(source, 8990, 20000);
  EXPECT_EQ(readAll(clipped), patterned(9000).substr(8990));
  Buffer empty(source, 5, 5);
  EXPECT_FALSE(empty);
  range.setname("x");
  EXPECT_EQ(range.getname(), "x");
}

}  // namespace
}  // namespace TPT

#include "util/data_chunk.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"

namespace {

TEST(DataChunk, Construction) {
  DataChunk empty;
  EXPECT_EQ(empty.getBuffer(), nullptr);
  EXPECT_EQ(empty.getSize() + empty.getOffset() + empty.getSeqNum() + empty.getRemainingSpace(), 0u);
  EXPECT_FALSE(empty.isLast());

  DataChunk zero(0);
  EXPECT_EQ(zero.getBuffer(), nullptr);
  EXPECT_EQ(zero.getRemainingSpace(), 0u);
  EXPECT_FALSE(zero.isLast());

  DataChunk numbered(7, 100);
  DataChunk initialised;
  initialised.init(100, 7);
  for (const DataChunk* c : {&numbered, &initialised}) {
    EXPECT_EQ(c->getSeqNum(), 7u);
    EXPECT_EQ(c->getCapacity(), 100u);
    EXPECT_EQ(c->getRemainingSpace(), 100u);
    EXPECT_EQ(c->getSize(), 0u);
    EXPECT_FALSE(c->isLast());
  }
  // A second init replaces the buffer (the sanitizer build reports a leak otherwise).
  initialised.init(5, 1);
  EXPECT_EQ(initialised.getCapacity(), 5u);

  char bytes[] = "abcd";
  DataChunk copyOf(bytes, 4);
  EXPECT_EQ(std::string(copyOf.getBuffer(), copyOf.getSize()), "abcd");
  EXPECT_NE(copyOf.getBuffer(), bytes);
  EXPECT_EQ(copyOf.getOffset(), 0u);
  EXPECT_EQ(copyOf.getCapacity(), 4u);
  EXPECT_TRUE(copyOf.isLast());
}

TEST(DataChunk, AssignCommitsAndChecksBounds) {
  DataChunk chunk(3);
  EXPECT_TRUE(chunk.assign(std::string("abc")));
  EXPECT_EQ(chunk.getSize(), 3u);
  EXPECT_EQ(chunk.getOffset(), 0u);
  EXPECT_TRUE(chunk.isLast());
  EXPECT_EQ(chunk.getRemainingDataSize(), 3u);
  EXPECT_EQ(std::string(chunk.getBuffer(), 3), "abc");

  // One byte more than the room left: refused, nothing written or changed.
  DataChunk small(4);
  small.incrementOffset(2);
  EXPECT_FALSE(small.assign("xyz", 3));
  EXPECT_EQ(small.getOffset(), 2u);
  EXPECT_EQ(small.getSize(), 0u);
  EXPECT_FALSE(small.isLast());
  EXPECT_TRUE(small.assign("xy", 2));
  EXPECT_EQ(small.getSize(), 4u);
  EXPECT_EQ(std::string(small.getBuffer() + 2, 2), "xy");

  DataChunk none;
  EXPECT_FALSE(none.assign("a", 1));
  EXPECT_TRUE(none.assign("", 0));
  EXPECT_TRUE(none.isLast());
}

TEST(DataChunk, WriteCommitRead) {
  DataChunk chunk(10);
  std::memcpy(chunk.getOffsetBuffer(), "hello", 5);
  EXPECT_EQ(chunk.incrementOffset(5), 5u);
  EXPECT_EQ(chunk.getRemainingSpace(), 5u);
  EXPECT_EQ(chunk.incrementOffset(6), 5u);  // past the capacity: refused
  chunk.commit();
  EXPECT_EQ(chunk.getSize(), 5u);
  EXPECT_EQ(chunk.getOffset(), 0u);

  EXPECT_EQ(chunk.incrementOffset(2), 2u);
  EXPECT_EQ(chunk.getRemainingDataSize(), 3u);
  EXPECT_EQ(std::string(chunk.getOffsetBuffer(), chunk.getRemainingDataSize()), "llo");

  DataChunk again(10);
  again.incrementOffset(5);
  again.commit();
  again.commit();
  EXPECT_EQ(again.getSize(), 0u);
}

TEST(DataChunk, CopyAndOwn) {
  DataChunk source(9, 8);
  source.assign("bytes", 5);
  source.setLast(false);
  DataChunk copy(source);
  EXPECT_EQ(std::string(copy.getBuffer(), copy.getSize()), "bytes");
  EXPECT_EQ(copy.getCapacity(), 5u);
  EXPECT_EQ(copy.getSeqNum(), 0u);
  EXPECT_TRUE(copy.isLast());
  EXPECT_NE(copy.getBuffer(), source.getBuffer());

  char* owned = static_cast<char*>(std::malloc(3));
  std::memcpy(owned, "own", 3);
  copy.assignAndOwn(owned, 3);
  EXPECT_EQ(copy.getBuffer(), owned);
  EXPECT_EQ(copy.getSize(), 3u);
  EXPECT_EQ(copy.getCapacity(), 3u);
  EXPECT_TRUE(copy.isLast());
}

TEST(DataChunk, SetLastIsLogged) {
  trelk::test::ScopedCaptureLog cap;
  trelk::Log::enableString("connection.user1", __FILE__, __LINE__);
  DataChunk chunk(1);
  chunk.setLast(true);
  std::ostringstream expected;
  expected << "Setting last bit: 1, this=" << static_cast<const void*>(&chunk);
  EXPECT_TRUE(cap->waitFor(expected.str()));
}

}  // namespace

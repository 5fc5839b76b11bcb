// Covers util/big_endian.h.
#include "util/big_endian.h"

#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(BigEndianTest, FieldsReadAndWriteMostSignificantByteFirst) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xFF};
  EXPECT_EQ(0x1234u, loadBe16(bytes));
  EXPECT_EQ(0x12345678u, loadBe32(bytes));
  EXPECT_EQ(0x123456789ABCDEF0u, loadBe(bytes, 8));
  EXPECT_EQ(0x123456u, loadBe(bytes, 3));
  EXPECT_EQ(0x123456789ABCDEF0u, loadBe(bytes, 9)) << "at most eight bytes";

  uint8_t out[4] = {};
  storeBe16(out, 0xFFFE);
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFE, 0, 0}), std::vector<uint8_t>(out, out + 4));
  storeBe32(out, 0x80000001u);
  EXPECT_EQ((std::vector<uint8_t>{0x80, 0, 0, 1}), std::vector<uint8_t>(out, out + 4));

  std::vector<uint8_t> appended{0xAA};
  appendBe32(appended, 0x01020304u);
  EXPECT_EQ((std::vector<uint8_t>{0xAA, 1, 2, 3, 4}), appended);
}

}  // namespace
}  // namespace trelk

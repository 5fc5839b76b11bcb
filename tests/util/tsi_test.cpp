/*
 * Checks that a three-part identifier prints in decimal even on a hex stream and compares by its
 * three parts.
 */
#include "util/tsi.h"

#include <sstream>

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(TSI, PrintsAllPartsInDecimal) {
  std::ostringstream os;
  // The closing 255 printing as ff shows the hex flag survives.
  os << std::hex << TSI{1, 2, 3} << ' ' << TSI{} << ' '
     << TSI{4294967295u, 16, 18446744073709551615ull} << ' ' << 255;
  EXPECT_EQ("(1.2.3) (0.0.0) (4294967295.16.18446744073709551615) ff", os.str());
}

TEST(TSI, ComparesAllThreeParts) {
  const TSI base{1, 2, 3};
  EXPECT_TRUE(base == (TSI{1, 2, 3}));
  EXPECT_TRUE(base != (TSI{9, 2, 3}));
  EXPECT_TRUE(base != (TSI{1, 9, 3}));
  EXPECT_TRUE(base != (TSI{1, 2, 9}));
}

}  // namespace
}  // namespace trelk

#include "util/trelk_buf_ph.h"

#include <sstream>

#include <gtest/gtest.h>

namespace trelk {
namespace {

std::ostream& sizePrinter(std::ostream& os, const TrelkBufPH& b) {
  return os << "size=" << b.size() << " level=" << b.level() << " max=" << b.maxSize();
}

TEST(TrelkBufPH, DefaultPrinterDumpsAtMostMaxSize) {
  uint8_t bytes[20];
  for (uint8_t i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>('a' + i);
  std::ostringstream os;
  os << TrelkBufPH(bytes, sizeof bytes, 3, 4);
  EXPECT_EQ("0000:  61 62 63 64" + std::string(12 * 3 + 1 + 1, ' ') + " abcd\n", os.str());

  std::ostringstream all;
  all << TrelkBufPH(reinterpret_cast<const char*>(bytes), 2, 0, 100);
  EXPECT_EQ("0000:  61 62" + std::string(14 * 3 + 1 + 1, ' ') + " ab\n", all.str());
}

TEST(TrelkBufPH, InstallReplacesThePrinterForEveryone) {
  const TrelkBufPH::Printer first = TrelkBufPH::install(&sizePrinter);
  EXPECT_EQ(&TrelkBufPH::defaultPrinter, first);
  const uint8_t bytes[3] = {};
  std::ostringstream os;
  os << TrelkBufPH(bytes, 3, 7, 2);
  EXPECT_EQ("size=3 level=7 max=2", os.str());
  std::ostringstream direct;
  TrelkBufPH::currentPrinter(direct, TrelkBufPH(bytes, 1, 0, 0));
  EXPECT_EQ("size=1 level=0 max=0", direct.str());

  EXPECT_EQ(&sizePrinter, TrelkBufPH::install(nullptr));
  std::ostringstream back;
  back << TrelkBufPH(bytes, 1, 0, 0);
  EXPECT_EQ("", back.str());
  EXPECT_EQ(&TrelkBufPH::defaultPrinter, TrelkBufPH::install(&TrelkBufPH::defaultPrinter));
}

}  // namespace
}  // namespace trelk

#include "util/micro_info.h"

#include <sstream>

#include <gtest/gtest.h>

namespace trelk {
namespace {

std::string printed(const MicroInfo& info) {
  std::ostringstream os;
  info.print(os);
  return os.str();
}

TEST(MicroInfo, PrintsInKeyOrderWithNames) {
  MicroInfo info;
  EXPECT_EQ("", printed(info));
  info[MicroInfo::LOCAL_CONNECTION_PSK] = "1";
  info[MicroInfo::VERSION] = "2.7";
  EXPECT_EQ(",microVERSION:2.7,microLOCAL_CONNECTION_PSK:1", printed(info));

  info[2] = "http://x";
  info[3] = "5000";
  info[4] = "";
  info[5] = "f";
  info[200] = "x";
  info[0] = "z";
  std::ostringstream os;
  os << std::hex;
  EXPECT_EQ(&os, &info.print(os));
  EXPECT_EQ(",0:z,microVERSION:2.7,microURL:http://x,microATTACH_PORT:5000,microLOCAL_CONNECTION:"
            ",microFP:f,microLOCAL_CONNECTION_PSK:1,200:x",
            os.str());
}

TEST(MicroInfo, Lookups) {
  MicroInfo info;
  info[MicroInfo::URL] = "u";
  std::string value = "previous";
  EXPECT_FALSE(info.getInfo(MicroInfo::VERSION, value));
  EXPECT_EQ("previous", value);
  EXPECT_TRUE(info.getInfo(MicroInfo::URL, value));
  EXPECT_EQ("u", value);
  EXPECT_TRUE(info.hasInfo(2));
  EXPECT_FALSE(info.hasInfo(6));

  const MicroInfo copy = info;
  info.clear();
  EXPECT_TRUE(copy.hasInfo(MicroInfo::URL));
}

}  // namespace
}  // namespace trelk

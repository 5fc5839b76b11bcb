// Covers firmware/device_match.cpp: the device names a firmware command gives and the kernel's
// neighbour table text.
#include <gtest/gtest.h>

#include "firmware/device_match.h"

namespace firmware {
namespace {

using boost::asio::ip::make_address_v4;

TEST(DeviceMatchTest, NamesAreAnAddressOrAMac) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"192.168.1.20", true},       {"02:00:5e:10:AB:ff", true},
      {"02-00-5E-10-ab-FF", true},  {"", false},
      {"0.0.0.0", false},           {"x", false},
      {"02:00:5e:10:ab", false},    {"02:00-5e:10:ab:ff", false},
      {"02:00:5e:10:ab:fg", false}, {"02:00:5e:10:ab:ff:", false},
      {"192.168.1", false},         {"::1", false},
  };
  for (const auto& c : cases) {
    DeviceMatch match;
    EXPECT_EQ(match.parse(c.name), c.ok) << c.name;
  }
}

TEST(DeviceMatchTest, SendersAreMatchedByAddressOrThroughTheTable) {
  const auto device = make_address_v4("192.168.1.20");
  const auto other = make_address_v4("192.168.1.21");
  const NeighbourLookup table = [&](const boost::asio::ip::address_v4& a, Mac& mac) {
    if (a != device && a != other) return false;
    mac = {0x02, 0, 0x5e, 0x10, 0xab, uint8_t(a == device ? 0xff : 0xfe)};
    return true;
  };
  DeviceMatch byAddress;
  ASSERT_TRUE(byAddress.parse("192.168.1.20"));
  EXPECT_TRUE(byAddress.matches(device, table));
  EXPECT_FALSE(byAddress.matches(other, table));
  DeviceMatch byMac;
  ASSERT_TRUE(byMac.parse("02:00:5E:10:AB:FF"));
  EXPECT_TRUE(byMac.matches(device, table));
  EXPECT_FALSE(byMac.matches(other, table));
  EXPECT_FALSE(byMac.matches(make_address_v4("192.168.1.22"), table));
  EXPECT_FALSE(byMac.matches(device, nullptr));
}

TEST(DeviceMatchTest, OnlyCompleteEntriesOfTheNeighbourTableCount) {
  const std::string table =
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.20     0x1         0x2         02:00:5e:10:ab:ff     *        eth0\n"
      "192.168.1.21     0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.22     0x1         0x6         02:00:5e:10:ab:22     *        eth0\n"
      "garbage\n"
      "192.168.1.23     0x1         zz          02:00:5e:10:ab:23     *        eth0\n";
  const struct {
    const char* address;
    bool found;
    Mac mac;
  } cases[] = {
      {"192.168.1.20", true, {0x02, 0, 0x5e, 0x10, 0xab, 0xff}},
      {"192.168.1.21", false, {}},  // incomplete
      {"192.168.1.22", true, {0x02, 0, 0x5e, 0x10, 0xab, 0x22}},
      {"192.168.1.23", false, {}},  // flags unreadable
      {"192.168.1.24", false, {}},  // absent
  };
  for (const auto& c : cases) {
    Mac mac{};
    EXPECT_EQ(findNeighbour(table, make_address_v4(c.address), mac), c.found) << c.address;
    if (c.found) {
      EXPECT_EQ(mac, c.mac) << c.address;
    }
  }
  Mac mac{};
  EXPECT_FALSE(
      findNeighbour("IP address HW type Flags HW address Mask Device\n"
                    "192.168.1.20 0x1 0x2 02:00:5e:10:ab:ff * eth0",
                    make_address_v4("192.168.1.21"), mac));
}

}  // namespace
}  // namespace firmware

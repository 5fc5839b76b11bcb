#include "framework/ip_converter.h"

#include <gtest/gtest.h>

namespace {

TEST(IpConverter, ConvertsWhatStandsForAnIpV4Address) {
  struct Case {
    const char* address;
    const char* v4;  // null: none
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},                 // IPv4 is taken as it is
      {"::ffff:192.0.2.7", "192.0.2.7"},      // mapped
      {"::ffff:0.0.0.1", "0.0.0.1"},          // mapped keeps even 0.0.0.1
      {"::192.0.2.7", "192.0.2.7"},           // compatible
      {"::2", "0.0.0.2"},
      {"::", nullptr},                        // unspecified
      {"::1", nullptr},                       // loopback
      {"::1:ffff:192.0.2.7", nullptr},        // bits 64-79 not zero
      {"::fffe:192.0.2.7", nullptr},          // neither mapped nor compatible
      {"::ff:192.0.2.7", nullptr},
      {"2001:db8::c000:207", nullptr},
      {"fe80::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = IpConverter::convertToIpV4(boost::asio::ip::make_address(c.address));
    if (c.v4 == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_string(), c.v4);
    }
  }
}

}  // namespace

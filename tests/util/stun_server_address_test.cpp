#include "util/stun_server_address.h"

#include <string>

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace trelk {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

TEST(StunServerAddress, PortFollowsTheFirstColon) {
  struct Case {
    const char* text;
    unsigned short port;
  };
  const Case cases[] = {
      {"192.0.2.1", 3478},       {"192.0.2.1:3479", 3479}, {"192.0.2.1:", 3478},
      {"192.0.2.1:70000", 3478}, {"192.0.2.1:65535", 65535}, {"192.0.2.1:12ab", 12},
      {"192.0.2.1:abc", 3478},   {"192.0.2.1:0", 0},        {"192.0.2.1:-5", 3478},
      {"192.0.2.1:99999999999999999999", 3478},
  };
  test::ScopedCaptureLog log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(udp::endpoint(make_address("192.0.2.1"), c.port), stunServer(c.text));
  }
  EXPECT_TRUE(log->absent("Illegal STUN server"));
}

TEST(StunServerAddress, TextWithoutAnAddressIsIllegal) {
  const char* texts[] = {"stun.example.org", "stun.example.org:3478", "::1", "", ":3478", "192.0.2.256"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    test::ScopedCaptureLog log;
    EXPECT_EQ(udp::endpoint(make_address("0.0.0.0"), 0), stunServer(text));
    EXPECT_TRUE(log->waitFor("Illegal STUN server " + std::string(text)));
    bool atErrorLevel = false;
    for (const auto& line : log->lines()) atErrorLevel |= line.level == LogMask::ERR;
    EXPECT_TRUE(atErrorLevel);
  }
}

}  // namespace
}  // namespace trelk

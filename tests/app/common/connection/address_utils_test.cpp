#include "app/common/connection/address_utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/network_namespace.h"

namespace trelk {
namespace {

using Addresses = std::set<std::string>;

TEST(AddressUtils, InetNtopIsTheSystemCall) {
  in_addr v4{};
  ASSERT_EQ(1, ::inet_pton(AF_INET, "198.18.7.9", &v4));
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ("198.18.7.9", trelk::inet_ntop(AF_INET, &v4, text, sizeof(text)));
  EXPECT_EQ(nullptr, trelk::inet_ntop(AF_INET, &v4, text, 4));  // too small
  in6_addr v6{};
  ASSERT_EQ(1, ::inet_pton(AF_INET6, "2001:db8::1", &v6));
  char text6[INET6_ADDRSTRLEN];
  EXPECT_STREQ("2001:db8::1", trelk::inet_ntop(AF_INET6, &v6, text6, sizeof(text6)));
}

TEST(AddressUtils, ThisMachineListsItsLoopbackAddress) {
  Addresses found{"kept from before"};
  ASSERT_TRUE(getActiveInterfaces(found));
  EXPECT_EQ(1u, found.count("127.0.0.1"));
  EXPECT_EQ(1u, found.count("kept from before"));
}

TEST(AddressUtils, EveryIPv4AddressOfANamespaceAndNoIPv6One) {
  test::NetworkNamespaceOptions options;
  test::runInNetworkNamespace(options, [] {
    Addresses found;
    ASSERT_TRUE(getActiveInterfaces(found));
    EXPECT_EQ(Addresses({"127.0.0.1"}), found);

    ASSERT_TRUE(test::ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}));
    ASSERT_TRUE(test::ip({"addr", "add", "198.18.0.1/24", "dev", "veth0"}));
    ASSERT_TRUE(test::ip({"link", "set", "veth0", "up"}));
    ASSERT_TRUE(test::ip({"addr", "add", "198.18.1.1/24", "dev", "veth1"}));  // veth1 stays down
    ASSERT_TRUE(test::ip({"addr", "add", "198.18.2.1/24", "dev", "veth0"}));  // a second one
    ASSERT_TRUE(test::ip({"-6", "addr", "add", "2001:db8::5/64", "dev", "veth0", "nodad"}));
    found.clear();
    ASSERT_TRUE(getActiveInterfaces(found));
    EXPECT_EQ(Addresses({"127.0.0.1", "198.18.0.1", "198.18.1.1", "198.18.2.1"}), found);
  });
}

}  // namespace
}  // namespace trelk

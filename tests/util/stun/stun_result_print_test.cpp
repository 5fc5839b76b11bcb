#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "comm/packet/stun_result.h"
#include "util/stun/nat64_test.h"

namespace trelk {
namespace stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::udp;

template <class T>
std::string text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(StunResultPrinter, EnumerationsPrintNamesAndOtherValuesAsNumbers) {
  EXPECT_EQ("PORT_DEPENDENT", text(StunMappingType::PORT_DEPENDENT));
  EXPECT_EQ("7", text(static_cast<StunMappingType>(7)));
  EXPECT_EQ("PENDING", text(StunFilteringType::PENDING));
  EXPECT_EQ("0", text(static_cast<StunFilteringType>(0)));
  EXPECT_EQ("PREDICTABLE", text(Nat64Type::PREDICTABLE));
}

TEST(StunResultPrinter, Nat64Forms) {
  Nat64TestResult none;
  EXPECT_EQ("No Nat64 available.", text(none));
  Nat64TestResult unpredictable;
  unpredictable.present = true;
  EXPECT_EQ("Nat64 Present the Nat64 prefix is not predictable", text(unpredictable));
  const Nat64TestResult predictable =
      nat64TestResult({make_address_v6("64:ff9b::c000:aa"), make_address_v6("64:ff9b::c000:ab")});
  EXPECT_EQ("Nat64 Present the Nat64 prefix is predictable the prefix is 64:ff9b::", text(predictable));
}

TEST(StunResultPrinter, EveryLineInOrderWithItsPadding) {
  StunResult r;
  r.mappingType = StunMappingType::INDEPENDENT;
  r.filteringType = StunFilteringType::ADDRESS_DEPENDENT;
  r.hairpin = true;
  r.globalIpChanges = true;
  r.missingRouterFirewall = true;  // not printed
  r.servers = {udp::endpoint(make_address("192.0.2.9"), 3478), udp::endpoint(make_address("192.0.2.10"), 3478)};
  r.fastestServer = udp::endpoint(make_address("192.0.2.9"), 3478);
  r.localEndpoint = udp::endpoint(make_address("10.1.2.3"), 4000);
  r.mappedEndpoint = udp::endpoint(make_address("2001:db8::1"), 4001);
  r.dnsLatency = 12;
  r.udpLatency = 3;
  EXPECT_EQ(
      "STUN client was examined with success and is P2P enabled\n"
      "Known STUN servers: \n"
      " - 192.0.2.9:3478\n"
      " - 192.0.2.10:3478\n"
      "Fastest responding STUN server : 192.0.2.9:3478\n"
      "DNS latency         : 12ms\n"
      "UDP latency         : 3ms\n"
      "Stun mapping type   : INDEPENDENT\n"
      "Stun filtering type : ADDRESS_DEPENDENT\n"
      "Hairpin             : 1\n"
      "Generic nat alg     : 0\n"
      "Port preserving nat : 0\n"
      "Global IP Changes   : 1\n"
      "Local address                  : 10.1.2.3:4000\n"
      "Mapped address                 : [2001:db8::1]:4001\n"
      "Mapped address changed address : 0.0.0.0:0\n"
      "Mapped address changed port    : 0.0.0.0:0\n"
      "No Nat64 available.\n",
      text(r));
}

TEST(StunResultPrinter, BlockedWithoutServers) {
  StunResult r;
  const std::string t = text(r);
  EXPECT_EQ(0u, t.find("STUN client was examined with success but is not P2P enabled (is UDP blocked?)\n"
                       "Known STUN servers: \n"
                       "Fastest responding STUN server : 0.0.0.0:0\n"));
}

struct Nat64Case {
  const char* name;
  std::vector<const char*> addresses;
  bool present, predictable;
  const char* prefix;
};

TEST(Nat64Result, FromTheSynthesizedAddresses) {
  const Nat64Case cases[] = {
      {"none", {}, false, false, "::"},
      {"one", {"64:ff9b::c000:aa"}, true, false, "::"},
      {"two of one prefix", {"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, true, true, "64:ff9b::"},
      {"other first 12 bytes", {"64:ff9b::c000:aa", "64:ff9c::c000:ab"}, true, false, "64:ff9b::"},
      {"not 192.0.0.x", {"64:ff9b::a00:1", "64:ff9b::a00:2"}, true, false, "64:ff9b::"},
      {"only the first ends in 192.0.0.x counts", {"64:ff9b::c000:aa", "64:ff9b::c000:ab", "::1"}, true, true,
       "64:ff9b::"},
  };
  for (const Nat64Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<boost::asio::ip::address_v6> list;
    for (const char* a : c.addresses) list.push_back(make_address_v6(a));
    const Nat64TestResult r = nat64TestResult(list);
    EXPECT_EQ(c.present, r.present);
    EXPECT_EQ(c.predictable, r.predictable);
    EXPECT_EQ(make_address_v6(c.prefix), r.prefix);
    EXPECT_EQ(0u, r.prefix.scope_id());
  }
  Nat64TestResult absent;
  EXPECT_EQ(Nat64Type::NOT_PRESENT, nat64Type(absent));
  absent.present = true;
  EXPECT_EQ(Nat64Type::UNPREDICTABLE, nat64Type(absent));
  absent.predictable = true;
  EXPECT_EQ(Nat64Type::PREDICTABLE, nat64Type(absent));
}

}  // namespace
}  // namespace stun
}  // namespace trelk

// Whole NAT analyses against the STUN servers the system ships, in network namespaces the test
// makes: loopback only, a client routed straight to a server namespace, and a client behind a
// NAT namespace that masquerades with nftables.
#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_server_process.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using trelk::test::NetworkNamespaceOptions;
using trelk::test::runInNetworkNamespace;

bool hasProgram(const char* path) { return ::access(path, X_OK) == 0; }

// Runs one analysis of `server` to its own completion (at most 15 s).
std::shared_ptr<StunClient> analyse(const std::string& server, CallCounter& done) {
  auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), server, done.callback());
  EXPECT_TRUE(done.waitFor(1, 15000)) << "the analysis did not complete by itself";
  return client;
}

std::string printed(const StunResult& r) {
  std::ostringstream os;
  os << r;
  return os.str();
}

// Starts `kind` on the addresses, through `prefix` (an ip netns exec) when given.
bool startServer(ServerProcess& server, const ServerKind& kind, const ServerAddresses& at, const NamedNamespace* ns,
                 const trelk::test::TempDir& dir) {
  std::vector<std::string> argv = kind.args(at, dir.str());
  if (ns) argv = ns->inside(argv);
  if (!server.start(argv, (dir / "server.log").string())) return false;
  TestUdp probe("0.0.0.0");
  return waitStunReady(server, at, probe);
}

class LoopbackAnalysis : public ::testing::TestWithParam<ServerKind> {};

TEST_P(LoopbackAnalysis, IndependentMappingAndFilteringWithHairpin) {
  if (!hasProgram(GetParam().binary)) GTEST_SKIP() << GetParam().binary << " missing: install " << GetParam().package;
  runInNetworkNamespace(isolatedOptions(), [] {
    AnalysisScope scope;
    trelk::test::TempDir dir;
    ServerProcess server;
    ServerAddresses where;
    where.port = 3478;
    where.otherPort = 3479;
    ASSERT_TRUE(startServer(server, GetParam(), where, nullptr, dir)) << "the server did not come up";
    CallCounter done;
    auto client = analyse("127.0.0.1", done);
    const StunResult r = client->getStunResult();
    // Not NO_NAT: the local address comes from the route to the default server, and there is
    // none here.
    EXPECT_EQ(StunMappingType::INDEPENDENT, r.mappingType);
    EXPECT_EQ(StunFilteringType::INDEPENDENT, r.filteringType);
    EXPECT_TRUE(r.hairpin);
    EXPECT_TRUE(r.portPreserving);
    EXPECT_EQ(at("127.0.0.1", 3478), r.fastestServer);
    EXPECT_EQ(at("0.0.0.0", r.mappedEndpoint.port()), r.localEndpoint);
    EXPECT_EQ(0, client->getIPX().typeNAT());
    server.stop();
  });
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackAnalysis, ::testing::Values(stundKind(), turnserverKind()),
                         [](const ::testing::TestParamInfo<ServerKind>& info) { return std::string(info.param.name); });

// Client (this namespace) 198.18.0.2 on "tc0" <-> "ts0" in the server namespace, which holds
// 198.18.0.1 and 198.18.0.3; the client's default route points there.
TEST(DirectAnalysis, NoNatWithEverythingOpen) {
  if (!hasProgram("/usr/sbin/stund")) GTEST_SKIP() << "stund missing: install stun-server";
  NetworkNamespaceOptions options;
  options.veths.push_back({"tc0", "198.18.0.2/24", "ts0", "", true});
  runInNetworkNamespace(options, [] {
    AnalysisScope scope("198.18.0.1");
    NamedNamespace serverSide("stunsrv");
    ASSERT_TRUE(serverSide.ok());
    ASSERT_TRUE(serverSide.take("ts0"));
    ASSERT_TRUE(serverSide.exec({"ip", "addr", "add", "198.18.0.1/24", "dev", "ts0"}));
    ASSERT_TRUE(serverSide.exec({"ip", "addr", "add", "198.18.0.3/24", "dev", "ts0"}));
    ASSERT_TRUE(serverSide.exec({"ip", "link", "set", "ts0", "up"}));
    ASSERT_TRUE(trelk::test::ip({"route", "add", "default", "via", "198.18.0.1"}));
    trelk::test::TempDir dir;
    ServerProcess server;
    ServerAddresses where{"198.18.0.1", "198.18.0.3", 3478, 3479};
    ASSERT_TRUE(startServer(server, stundKind(), where, &serverSide, dir));

    CallCounter done;
    auto client = analyse("198.18.0.1", done);
    const StunResult r = client->getStunResult();
    EXPECT_EQ(StunMappingType::NO_NAT, r.mappingType);
    EXPECT_EQ(StunFilteringType::INDEPENDENT, r.filteringType);
    EXPECT_TRUE(r.hairpin);
    EXPECT_TRUE(r.portPreserving);
    EXPECT_FALSE(r.globalIpChanges);
    ASSERT_TRUE(r.missingRouterFirewall);
    EXPECT_FALSE(*r.missingRouterFirewall);
    EXPECT_EQ(at("198.18.0.1", 3478), r.fastestServer);
    EXPECT_EQ(std::set<udp::endpoint>{at("198.18.0.1", 3478)}, r.servers);
    EXPECT_EQ(at("198.18.0.2", r.mappedEndpoint.port()), r.localEndpoint);
    EXPECT_EQ(r.localEndpoint, r.mappedEndpoint);
    EXPECT_EQ(0, client->getIPX().typeNAT());
    EXPECT_EQ(r.localEndpoint, client->getIPX().Private());

    const std::string text = printed(r);
    std::ostringstream expected;
    expected << "STUN client was examined with success and is P2P enabled\n"
             << "Known STUN servers: \n"
             << " - 198.18.0.1:3478\n"
             << "Fastest responding STUN server : 198.18.0.1:3478\n"
             << "DNS latency         : " << r.dnsLatency << "ms\n"
             << "UDP latency         : " << r.udpLatency << "ms\n"
             << "Stun mapping type   : NO_NAT\n"
             << "Stun filtering type : INDEPENDENT\n"
             << "Hairpin             : 1\n"
             << "Generic nat alg     : 0\n"
             << "Port preserving nat : 1\n"
             << "Global IP Changes   : 0\n"
             << "Local address                  : " << r.localEndpoint << "\n"
             << "Mapped address                 : " << r.mappedEndpoint << "\n"
             << "Mapped address changed address : " << r.mappedChangedAddress << "\n"
             << "Mapped address changed port    : " << r.mappedChangedPort << "\n"
             << "No Nat64 available.\n";
    EXPECT_EQ(expected.str(), text);
    server.stop();
  });
}

// Client 198.18.1.2 on "tc0" <-> "tn0" 198.18.1.1 in the NAT namespace, whose "tn1" 198.18.2.1
// <-> "ts0" in the server namespace with 198.18.2.2 and 198.18.2.3. The NAT masquerades what
// leaves through tn1.
// With `firewall` the NAT drops unsolicited datagrams addressed to itself from outside.
void natAnalysis(const char* masquerade, bool firewall, const std::function<void(const StunClient&, const StunResult&)>& check) {
  if (!hasProgram("/usr/sbin/stund")) GTEST_SKIP() << "stund missing: install stun-server";
  if (!hasProgram("/usr/sbin/nft")) GTEST_SKIP() << "nft missing: install nftables";
  NetworkNamespaceOptions options;
  options.veths.push_back({"tc0", "198.18.1.2/24", "tn0", "", true});
  options.veths.push_back({"tn1", "", "ts0", "", true});
  runInNetworkNamespace(options, [&] {
    AnalysisScope scope("198.18.2.2");
    NamedNamespace nat("stunnat");
    NamedNamespace serverSide("stunsrv");
    ASSERT_TRUE(nat.ok() && serverSide.ok());
    ASSERT_TRUE(nat.take("tn0") && nat.take("tn1") && serverSide.take("ts0"));
    ASSERT_TRUE(nat.exec({"ip", "addr", "add", "198.18.1.1/24", "dev", "tn0"}));
    ASSERT_TRUE(nat.exec({"ip", "addr", "add", "198.18.2.1/24", "dev", "tn1"}));
    ASSERT_TRUE(nat.exec({"ip", "link", "set", "tn0", "up"}) && nat.exec({"ip", "link", "set", "tn1", "up"}));
    ASSERT_TRUE(nat.exec({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
    ASSERT_TRUE(nat.exec({"nft", "add table ip trelknat; add chain ip trelknat post { type nat hook postrouting priority 100 ; } ;"
                                 " add rule ip trelknat post oifname \"tn1\" " + std::string(masquerade)}));
    if (firewall) {
      ASSERT_TRUE(nat.exec({"nft", "add chain ip trelknat in { type filter hook input priority 0 ; } ;"
                                   " add rule ip trelknat in iifname \"tn1\" ct state new drop"}));
    } else {
      // The analysis sends its plain request to the other address twice the first round trip
      // after the request answered from there: on these links a fraction of a millisecond, which
      // a loaded machine outruns, so the answer would come through the NAT after the request it
      // must precede. The first datagram of each socket to the other address is dropped before
      // the NAT tracks it: the request goes again after its retransmission time, well after.
      ASSERT_TRUE(nat.exec({"nft", "add set ip trelknat seen { type ipv4_addr . inet_service ; flags dynamic ; } ;"
                                   " add chain ip trelknat pre { type filter hook prerouting priority -300 ; } ;"
                                   " add rule ip trelknat pre iifname \"tn0\" ip daddr 198.18.2.3 udp dport 3479"
                                   " ip saddr . udp sport != @seen add @seen { ip saddr . udp sport } drop"}));
    }
    ASSERT_TRUE(serverSide.exec({"ip", "addr", "add", "198.18.2.2/24", "dev", "ts0"}));
    ASSERT_TRUE(serverSide.exec({"ip", "addr", "add", "198.18.2.3/24", "dev", "ts0"}));
    ASSERT_TRUE(serverSide.exec({"ip", "link", "set", "ts0", "up"}));
    ASSERT_TRUE(trelk::test::ip({"route", "add", "default", "via", "198.18.1.1"}));
    trelk::test::TempDir dir;
    ServerProcess server;
    ServerAddresses where{"198.18.2.2", "198.18.2.3", 3478, 3479};
    std::vector<std::string> argv = serverSide.inside(stundKind().args(where, dir.str()));
    ASSERT_TRUE(server.start(argv, (dir / "server.log").string()));
    // Probed from inside the server namespace's side of the NAT would need another socket there;
    // the client side sees the server through the NAT, which is what the analysis uses too.
    TestUdp probe("0.0.0.0");
    ASSERT_TRUE(waitStunReady(server, where, probe)) << "stund did not answer through the NAT";

    CallCounter done;
    auto client = StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), "198.18.2.2", done.callback());
    // Without an answer to every changed request the analysis may wait for its owner.
    done.waitFor(1, 10000);
    client->cancel();
    ASSERT_TRUE(done.waitFor(1, 5000));
    check(*client, client->getStunResult());
    server.stop();
  });
}

TEST(NatAnalysis, MasqueradeIsIndependentAndPortPreservingButFiltersByPort) {
  natAnalysis("masquerade", true, [](const StunClient& client, const StunResult& r) {
    EXPECT_EQ(StunMappingType::INDEPENDENT, r.mappingType);
    EXPECT_EQ(StunFilteringType::PORT_DEPENDENT, r.filteringType);
    EXPECT_TRUE(r.portPreserving);
    EXPECT_FALSE(r.hairpin);
    ASSERT_TRUE(r.missingRouterFirewall);
    EXPECT_FALSE(*r.missingRouterFirewall);
    EXPECT_EQ(make_address("198.18.2.1"), r.mappedEndpoint.address());
    EXPECT_EQ(make_address("198.18.1.2"), r.localEndpoint.address());
    const IPXdata ipx = client.getIPX();
    EXPECT_EQ(r.mappedEndpoint, ipx.Global());
    EXPECT_EQ(0, ipx.typeNAT());
  });
}

TEST(NatAnalysis, FullyRandomMasqueradeIsPortDependent) {
  natAnalysis("masquerade fully-random", true, [](const StunClient& client, const StunResult& r) {
    EXPECT_EQ(StunMappingType::PORT_DEPENDENT, r.mappingType);
    EXPECT_FALSE(r.portPreserving);
    EXPECT_FALSE(r.missingRouterFirewall);
    EXPECT_EQ(make_address("198.18.2.1"), r.mappedEndpoint.address());
    EXPECT_EQ(7, client.getIPX().typeNAT());
  });
}

// Without the firewall, the server's answer from its other address and port to the NAT's own
// address is taken as a new inbound flow; the plain request that follows to that address and
// port then cannot keep its port and the NAT maps it anew.
TEST(NatAnalysis, MasqueradeWithoutFirewallChangesTheMapping) {
  natAnalysis("masquerade", false, [](const StunClient&, const StunResult& r) {
    EXPECT_EQ(StunMappingType::INDEPENDENT, r.mappingType);
    ASSERT_TRUE(r.missingRouterFirewall);
    EXPECT_TRUE(*r.missingRouterFirewall);
  });
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk

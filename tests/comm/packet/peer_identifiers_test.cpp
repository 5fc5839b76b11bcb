#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/packet/gateway_connection_id.h"
#include "comm/packet/ipx_data.h"
#include "comm/packet/stun_result.h"
#include "support/capture_log.h"
#include "support/failing_random.h"
#include "support/truncation.h"

namespace trelk {
namespace {

typedef std::vector<uint8_t> Bytes;
typedef boost::asio::ip::udp::endpoint udp_ep;

template <typename T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(IPXdata, DefaultsFlagsAndNames) {
  const IPXdata none;
  EXPECT_EQ(0, none.typeNAT());
  EXPECT_EQ("private/global: 0.0.0.0:0/0.0.0.0:0/Unknown", printed(none));

  const udp_ep priv(boost::asio::ip::make_address("192.168.1.2"), 4000);
  const udp_ep glob(boost::asio::ip::make_address("203.0.113.9"), 5000);
  const IPXdata sym(priv, glob, 0xA7);
  EXPECT_STREQ("SymNAT", sym.natTypeAsString());
  EXPECT_EQ(0xA7, sym.typeNAT());
  EXPECT_EQ("private/global: 192.168.1.2:4000/203.0.113.9:5000/SymNAT no-rendez-vous cp-async",
            printed(sym));

  const char* names[] = {"Unknown", "Failure", "Open", "Blocked", "ConeNAT", "RstrcNAT", "PortRNAT",
                         "SymNAT", "Firewall", "?", "?", "?", "?", "?", "?", "?"};
  for (uint8_t t = 0; t < 16; ++t) {
    EXPECT_STREQ(names[t], IPXdata(priv, glob, t).natTypeAsString()) << int(t);
  }
  IPXdata flags(priv, glob, 4);
  flags.setNoRendezvous();
  EXPECT_EQ(0x84, flags.typeNAT());
  flags.setAsync();
  EXPECT_EQ(0xA4, flags.typeNAT());
  flags.setType(2);
  EXPECT_EQ(2, flags.typeNAT());
  flags.updateGlobalEndpoint(priv);
  EXPECT_EQ(priv, flags.Global());
  EXPECT_EQ(priv, flags.Private());

  const Json::Value json = sym.toJson();
  EXPECT_EQ("192.168.1.2", json["private"]["addr"].asString());
  EXPECT_EQ(4000, json["private"]["port"].asInt());
  EXPECT_EQ("203.0.113.9", json["global"]["addr"].asString());
  EXPECT_EQ(5000, json["global"]["port"].asInt());
  EXPECT_EQ(2u, json.size());
}

TEST(GatewayConnectionId, DecodeEncodeAndText) {
  Bytes bytes(25);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const IBuffer in(bytes);
  GatewayConnectionId id;
  ASSERT_TRUE(id.decode(in));
  EXPECT_EQ(5u, in.free());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 20), id.bytes());
  EXPECT_EQ("000102030405060708090A0B0C0D0E0F10111213", id.toString());

  const Bytes twenty(bytes.begin(), bytes.begin() + 20);
  test::expectEveryPrefixFails(twenty, [](const IBuffer& b) {
    GatewayConnectionId fresh;
    const bool ok = fresh.decode(b);
    EXPECT_TRUE(fresh.bytes().empty());
    return ok;
  });

  OBufferOwner out(20);
  ASSERT_TRUE(id.encode(out));
  EXPECT_EQ(twenty, out.toVector());
  OBufferOwner small(19);
  EXPECT_FALSE(id.encode(small));
  EXPECT_EQ(0u, small.used());

  GatewayConnectionId copy = id;
  EXPECT_TRUE(copy == id);
  EXPECT_FALSE(copy != id);
  EXPECT_TRUE(GatewayConnectionId().toString().empty());
  EXPECT_EQ(0u, printed(id).find("GatewayConnectionId "));
  std::ostringstream dump;
  dump << BufPH(twenty.data(), twenty.size(), 0);
  EXPECT_EQ("GatewayConnectionId " + dump.str(), printed(id));
}

TEST(GatewayConnectionId, GeneratedIdsDiffer) {
  GatewayConnectionId a, b;
  a.generateId();
  b.generateId();
  EXPECT_EQ(20u, a.bytes().size());
  EXPECT_NE(a, b);
}

TEST(GatewayConnectionId, FailingGeneratorWarnsAndGivesZeros) {
  test::ScopedCaptureLog cap;
  GatewayConnectionId id;
  {
    test::ScopedFailingRandom failing;
    id.generateId();
  }
  EXPECT_EQ(Bytes(20, 0), id.bytes());
  EXPECT_TRUE(cap->waitFor("Rand bytes returned: 0. status 1 was expected."));
}

TEST(StunResult, DefaultsAndPrinters) {
  const stun::StunResult r;
  EXPECT_EQ(stun::StunFilteringType::PENDING, r.filteringType);
  EXPECT_EQ(stun::StunMappingType::BLOCKED, r.mappingType);
  EXPECT_FALSE(r.missingRouterFirewall);
  EXPECT_FALSE(r.nat64.present);
  EXPECT_FALSE(r.nat64.predictable);
  EXPECT_TRUE(r.nat64.prefix.is_unspecified());
  EXPECT_EQ("0.0.0.0:0", printed(r.mappedEndpoint));
  EXPECT_TRUE(r.servers.empty());
  stun::StunResult copy = r;
  copy.missingRouterFirewall = false;
  EXPECT_TRUE(copy.missingRouterFirewall.has_value());

  using M = stun::StunMappingType;
  using F = stun::StunFilteringType;
  using N = stun::Nat64Type;
  const std::pair<M, const char*> mappings[] = {
      {M::BLOCKED, "BLOCKED"}, {M::NO_NAT, "NO_NAT"}, {M::NAT, "NAT"}, {M::INDEPENDENT, "INDEPENDENT"},
      {M::ADDRESS_DEPENDENT, "ADDRESS_DEPENDENT"}, {M::PORT_DEPENDENT, "PORT_DEPENDENT"},
      {static_cast<M>(0), "0"}, {static_cast<M>(7), "7"}};
  for (const auto& m : mappings) EXPECT_EQ(m.second, printed(m.first));
  const std::pair<F, const char*> filterings[] = {
      {F::PENDING, "PENDING"}, {F::INDEPENDENT, "INDEPENDENT"}, {F::ADDRESS_DEPENDENT, "ADDRESS_DEPENDENT"},
      {F::PORT_DEPENDENT, "PORT_DEPENDENT"}, {static_cast<F>(5), "5"}};
  for (const auto& f : filterings) EXPECT_EQ(f.second, printed(f.first));
  const std::pair<N, const char*> nat64[] = {
      {N::NOT_PRESENT, "NOT_PRESENT"}, {N::UNPREDICTABLE, "UNPREDICTABLE"}, {N::PREDICTABLE, "PREDICTABLE"},
      {static_cast<N>(0), "0"}, {static_cast<N>(300), "300"}};
  for (const auto& n : nat64) EXPECT_EQ(n.second, printed(n.first));
}

}  // namespace
}  // namespace trelk

// The engine's bytes against bodies packed by an independent script (vectors/gen_payload_vectors.py,
// Python's struct and socket.inet_pton), and every cut of each body against what the script says
// it must decode to.
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "comm/packet/payload_address.h"
#include "comm/packet/payload_capability.h"
#include "comm/packet/payload_key_value.h"
#include "comm/packet/payload_push.h"
#include "comm/packet/payload_syslog_config.h"
#include "payload_bytes.h"
#include "support/configuration_access.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using test::Bytes;

struct Reference {
  const char* name;
  const char* hex;
  const char* cuts;
};

const Reference kReferences[] = {
#include "vectors/payload_vectors.inc"
};

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

typedef boost::asio::ip::tcp::endpoint Tcp;
typedef boost::asio::ip::udp::endpoint Udp;
boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

GatewayConnectionId gatewayId(uint8_t first) {
  const Bytes bytes = test::counting(first, GatewayConnectionId::SIZE);
  GatewayConnectionId id;
  const IBuffer in(bytes);
  EXPECT_TRUE(id.decode(in));
  return id;
}

std::shared_ptr<Payload> capability(uint32_t bits, uint32_t mask, std::vector<uint16_t> codes) {
  PeerCapability c;
  c.set(0, bits, mask);
  for (uint16_t code : codes) c.addEncryptionCode(code);
  auto p = std::make_shared<PayloadCapability>();
  p->setCapability(c);
  return p;
}

std::shared_ptr<Payload> auth(const std::vector<std::pair<std::string, std::string>>& entries) {
  PayloadKeyValue::entries_t map;
  for (const auto& e : entries) map.emplace(e.first, e.second);
  return std::make_shared<PayloadBasestationAuth>(Payload::BASESTATION_AUTH, map);
}

std::shared_ptr<Payload> syslog(const char* host, uint16_t port, uint8_t facility, uint32_t duration,
                                bool enabled, const char* logSpec, const char* hostname) {
  SyslogConfig c;
  c.host = host;
  c.port = port;
  c.facility = facility;
  c.durationSeconds = duration;
  c.enabled = enabled;
  c.logSpec = logSpec;
  c.hostname = hostname;
  return std::make_shared<PayloadSyslogConfig>(c);
}

// The engine's side of each vector, built from the same values as the script's.
const std::map<std::string, std::function<std::shared_ptr<Payload>()>>& builders() {
  static const std::map<std::string, std::function<std::shared_ptr<Payload>()>> table = {
      {"capability_default", [] { return capability(0x63, 0x63, {}); }},
      {"capability_one_code", [] { return capability(0x63, 0x63, {8970}); }},
      {"capability_merged",
       [] {
         PeerCapability mine;
         mine.set(0, 0x63, 0x63);
         mine.addEncryptionCode(10);
         PeerCapability other;
         other.set(0, 0x104, 0x106);
         other.addEncryptionCode(8970);
         other.addEncryptionCode(10);
         mine.update(other);
         auto p = std::make_shared<PayloadCapability>();
         p->setCapability(mine);
         return std::shared_ptr<Payload>(p);
       }},
      {"ep_v4", [] { return std::make_shared<PayloadEP>(Udp(ip("192.168.1.2"), 5566)); }},
      {"ep_mapped", [] { return std::make_shared<PayloadEP>(Tcp(ip("::ffff:10.0.0.1"), 80)); }},
      {"ipx_extra",
       [] {
         const Bytes extra = test::counting(1, 8);
         return std::make_shared<PayloadIPX>(
             IPXdata(Udp(ip("192.168.1.20"), 40000), Udp(ip("203.0.113.7"), 61000), 0x84), extra.data(),
             extra.size());
       }},
      {"ipx_v6_private",
       [] {
         return std::make_shared<PayloadIPX>(IPXdata(Udp(ip("2001:db8::1"), 4000), Udp(ip("198.51.100.1"), 5000), 0x07),
                                             nullptr, 0);
       }},
      {"ipx_local",
       [] {
         IPXdata local;
         local.setNoRendezvous();
         local.setAsync();
         return std::make_shared<PayloadIPX>(local, nullptr, 0);
       }},
      {"gw", [] { return std::make_shared<PayloadGW>(Tcp(ip("198.51.100.9"), 443), 0x01020304, gatewayId(0x10)); }},
      {"gw_without_id", [] { return std::make_shared<PayloadGW>(Tcp(ip("10.1.1.1"), 8080)); }},
      {"gwws", [] { return std::make_shared<PayloadGWWS>("wss://relay.example/ws", 77, gatewayId(0xF0)); }},
      {"gwws_empty_url", [] { return std::make_shared<PayloadGWWS>("", 5, gatewayId(0)); }},
      {"key_value", [] { return auth({{"b", "2"}, {"a", "1"}}); }},
      {"key_value_equal_keys",
       [] { return auth({{"token", "first"}, {"", ""}, {"token", "second"}, {"Z", "upper"}}); }},
      {"key_value_empty", [] { return auth({}); }},
      {"syslog_basic", [] { return syslog("192.168.1.20", 514, 16, 0, true, "", ""); }},
      {"syslog_texts",
       [] { return syslog("::ffff:10.20.30.40", 1514, 23, 3600, false, "default.info", "trelk-client"); }},
      {"push", [] { return std::make_shared<PayloadPush>(7, 3, false, true, false); }},
      {"push_all_flags", [] { return std::make_shared<PayloadPush>(0xFFFFFFFE, 0xABCD, true, true, true); }},
      {"push_data", [] { return std::make_shared<PayloadPushData>(1, 2, Bytes{'h', 'e', 'l', 'l', 'o'}); }},
  };
  return table;
}

// The reading constructor of the type, as the chain decoder calls it.
std::shared_ptr<Payload> readBody(uint8_t type, const IBuffer& body) {
  switch (type) {
    case Payload::CAPABILITY: return std::make_shared<PayloadCapability>(body);
    case Payload::IPX: return std::make_shared<PayloadIPX>(body);
    case Payload::EP: return std::make_shared<PayloadEP>(body);
    case Payload::GW: return std::make_shared<PayloadGW>(body);
    case Payload::GWWS: return std::make_shared<PayloadGWWS>(body);
    case Payload::BASESTATION_AUTH: return std::make_shared<PayloadBasestationAuth>(Payload::BASESTATION_AUTH, body);
    case Payload::SYSLOG_CONFIG:
      return std::make_shared<PayloadSyslogConfig>(body, static_cast<uint16_t>(Payload::HEADER_LENGTH + body.free()));
    case Payload::PUSH: return std::make_shared<PayloadPush>(body);
    case Payload::PUSH_DATA: return std::make_shared<PayloadPushData>(body);
  }
  ADD_FAILURE() << "no reader for type " << unsigned(type);
  return nullptr;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class PayloadReference : public ::testing::Test {
 protected:
  void SetUp() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

TEST_F(PayloadReference, EngineBytesEqualTheScripts) {
  ASSERT_EQ(builders().size(), sizeof kReferences / sizeof kReferences[0]);
  for (const Reference& r : kReferences) {
    SCOPED_TRACE(r.name);
    const auto builder = builders().find(r.name);
    ASSERT_NE(builders().end(), builder);
    const std::shared_ptr<Payload> built = builder->second();
    const Bytes wire = fromHex(r.hex);
    EXPECT_EQ(Payload::ENCODABLE, built->state());
    EXPECT_EQ(wire.size(), built->length());
    EXPECT_EQ(wire, test::encoded(*built));

    // Read back through the chain decoder as the script says the whole body reads.
    size_t used = 0;
    std::shared_ptr<Payload> back = test::decodeOne(wire, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(wire.size(), used);
    EXPECT_EQ(typeid(*built), typeid(*back));
    const std::vector<std::string> cuts = words(r.cuts);
    ASSERT_FALSE(cuts.empty());
    if (cuts.back() == "E") {
      EXPECT_EQ(Payload::DECODE_ERROR, back->state());
      continue;
    }
    EXPECT_EQ(Payload::DECODED, back->state());
    EXPECT_EQ(wire, test::encoded(*back));
  }
}

TEST_F(PayloadReference, EveryCutOfEveryBody) {
  for (const Reference& r : kReferences) {
    SCOPED_TRACE(r.name);
    const Bytes wire = fromHex(r.hex);
    const uint8_t type = wire[0];
    const Bytes body(wire.begin() + Payload::HEADER_LENGTH, wire.end());
    const std::vector<std::string> cuts = words(r.cuts);
    ASSERT_EQ(body.size() + 1, cuts.size());  // every length from 0 to the whole body

    // The cuts that must fail, up to the first one that decodes.
    size_t failing = 0;
    while (failing < body.size() && cuts[failing] == "E") ++failing;
    test::expectEveryPrefixFails(Bytes(body.begin(), body.begin() + failing), [type](const IBuffer& in) {
      return readBody(type, in)->state() != Payload::DECODE_ERROR;
    });

    // The rest, the whole body included, each in a block of its own size as well.
    for (size_t n = failing; n < cuts.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "cut at " << n << ": " << cuts[n]);
      const IBufferOwner in(body.data(), n);
      const std::shared_ptr<Payload> p = readBody(type, in);
      if (cuts[n] == "E") {
        EXPECT_EQ(Payload::DECODE_ERROR, p->state());
        EXPECT_EQ(0u, in.used());
      } else {
        EXPECT_EQ(Payload::DECODED, p->state());
        EXPECT_EQ(std::stoul(cuts[n].substr(1)), in.used());
      }
    }
  }
}

// A body that the 16-bit length field cannot describe would misalign every payload after it:
// encoding refuses it and writes nothing.
TEST_F(PayloadReference, BodiesPastTheLengthFieldAreRefused) {
  const Bytes many(65530, 0x5A);
  const std::string text(65520, 'u');
  PeerCapability codes;
  for (int i = 0; i < 32762; ++i) codes.addEncryptionCode(static_cast<uint16_t>(i));
  auto capabilityPayload = std::make_shared<PayloadCapability>();
  capabilityPayload->setCapability(codes);
  SyslogConfig config;
  config.host = "10.0.0.1";
  config.logSpec = text;
  const std::pair<const char*, std::shared_ptr<Payload>> cases[] = {
      {"IPX", std::make_shared<PayloadIPX>(IPXdata(), many.data(), many.size())},
      {"GWWS", std::make_shared<PayloadGWWS>(text, 1, gatewayId(0))},
      {"SYSLOG_CONFIG", std::make_shared<PayloadSyslogConfig>(config)},
      {"PUSH_DATA", std::make_shared<PayloadPushData>(1, 2, many)},
      {"CAPABILITY", capabilityPayload},
      {"BASESTATION_AUTH", auth({{"a", text}, {"b", "0123456789"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    OBufferOwner out(2 * 65536);
    EXPECT_FALSE(c.second->encode(out));
    EXPECT_EQ(0u, out.used());
  }
}

}  // namespace
}  // namespace trelk

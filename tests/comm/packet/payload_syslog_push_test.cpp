#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/packet/payload_push.h"
#include "comm/packet/payload_syslog_config.h"
#include "comm/packet/payloads.h"
#include "payload_bytes.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

// Reading SYSLOG_CONFIG takes two modifiable keys; keys changed here go back afterwards.
class PayloadSyslogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { test::ConfigurationAccess::resetToDefaults(); }
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

SyslogConfig settings(const std::string& host) {
  SyslogConfig config;
  config.host = host;
  config.port = 514;
  config.facility = 16;
  config.durationSeconds = 0;
  config.enabled = true;
  return config;
}

TEST_F(PayloadSyslogConfigTest, Encodes) {
  const PayloadSyslogConfig basic(settings("192.168.1.20"));
  EXPECT_EQ(Payload::ENCODABLE, basic.state());
  EXPECT_EQ(Payload::FLAG_OPTIONAL, basic.flags());
  EXPECT_EQ(20u, basic.length());
  const Bytes wire = {0x48, 0x80, 0x00, 0x14,  //
                      0x01,                    // enabled
                      0x10,                    // facility 16
                      0x02, 0x02,              // port 514
                      0xC0, 0xA8, 0x01, 0x14,  // 192.168.1.20
                      0x00, 0x00, 0x00, 0x00,  // no time limit
                      0x00, 0x00,              // log spec
                      0x00, 0x00};             // host name
  EXPECT_EQ(wire, encoded(basic));
  for (size_t room = 0; room < wire.size(); ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(basic.encode(out));
    EXPECT_EQ(0u, out.used());
  }

  SyslogConfig full = settings("::ffff:10.1.2.3");
  full.enabled = false;
  full.durationSeconds = 3600;
  full.logSpec = "default.info";
  full.hostname = "me";
  const PayloadSyslogConfig mapped(full);
  EXPECT_EQ(20u + 12 + 2, mapped.length());
  const Bytes out = encoded(mapped);
  ASSERT_EQ(34u, out.size());
  EXPECT_EQ((Bytes{0x00, 0x10, 0x02, 0x02, 10, 1, 2, 3, 0x00, 0x00, 0x0E, 0x10, 0x00, 0x0C}),
            Bytes(out.begin() + 4, out.begin() + 18));

  std::shared_ptr<Payload> back = decodeOne(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(Payload::DECODED, back->state());
  Payloads chain;
  chain.push_back(back);
  std::shared_ptr<PayloadSyslogConfig> found =
      chain.getPayloadTyped<PayloadSyslogConfig>(Payload::SYSLOG_CONFIG);
  ASSERT_TRUE(found);
  const SyslogConfig got = found->getSyslogConfig();
  EXPECT_EQ("10.1.2.3", got.host);
  EXPECT_EQ(514, got.port);
  EXPECT_EQ(16, got.facility);
  EXPECT_EQ(3600u, got.durationSeconds);
  EXPECT_EQ("default.info", got.logSpec);
  EXPECT_EQ("me", got.hostname);
  EXPECT_FALSE(got.enabled);
  EXPECT_EQ(out, encoded(*found));
}

TEST_F(PayloadSyslogConfigTest, HostsWithoutIPv4FormWriteNothing) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  struct Case {
    const char* host;
    const char* logged;
  };
  const Case cases[] = {
      {"::1", "ip address must be an ipv4 address"},
      {"2001:db8::5", "ip address must be an ipv4 address"},
      {"loghost", "syslog config packets must be used with an ip address but loghostis not an ip address"},
      {"", "syslog config packets must be used with an ip address but is not an ip address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const PayloadSyslogConfig p(settings(c.host));
    OBufferOwner out(64);
    EXPECT_FALSE(p.encode(out));
    EXPECT_EQ(0u, out.used());
    EXPECT_TRUE(cap->waitFor(c.logged));
  }
  // Too little room is the writer's failure, logged under user1.
  const PayloadSyslogConfig p(settings("10.0.0.1"));
  OBufferOwner out(10);
  EXPECT_FALSE(p.encode(out));
  EXPECT_EQ(0u, out.used());
  EXPECT_TRUE(cap->waitFor("Could not encode payload"));
}

TEST_F(PayloadSyslogConfigTest, ReceivedBodies) {
  ASSERT_TRUE(Configuration::instance->updateItem(1, "syslogPort=1514"));
  ASSERT_TRUE(Configuration::instance->updateItem(2, "syslogFacility=279"));  // low byte 23
  const Bytes fixed = {0x03, 0x11, 0x00, 0x7B, 10, 0, 0, 5, 0x00, 0x00, 0x00, 0x3C};
  struct Case {
    const char* name;
    Bytes body;
    Payload::state_t state;
    const char* host;
    uint16_t port;
    uint8_t facility;
    bool enabled;
  };
  const Case cases[] = {
      {"flags 0x03", test::concat({fixed, {0, 0, 0, 0}}), Payload::DECODED, "10.0.0.5", 123, 0x11, true},
      {"flags 0x02", test::concat({{0x02}, Bytes(fixed.begin() + 1, fixed.end()), {0, 0, 0, 0}}),
       Payload::DECODED, "10.0.0.5", 123, 0x11, false},
      {"length 15", Bytes(fixed.begin(), fixed.end() - 1), Payload::DECODE_ERROR, "", 1514, 23, true},
      {"no texts", fixed, Payload::DECODE_ERROR, "", 1514, 23, true},
      {"host name runs past the end", test::concat({fixed, {0, 0, 0, 9, 'h'}}), Payload::DECODE_ERROR, "",
       1514, 23, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = test::concat({{0x48, 0x80, 0x00, static_cast<uint8_t>(4 + c.body.size())}, c.body});
    std::shared_ptr<Payload> p = decodeOne(wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.state, p->state()) << p->stateName();
    const SyslogConfig got = std::dynamic_pointer_cast<PayloadSyslogConfig>(p)->getSyslogConfig();
    EXPECT_EQ(c.host, got.host);
    EXPECT_EQ(c.port, got.port);
    EXPECT_EQ(c.facility, got.facility);
    EXPECT_EQ(c.enabled, got.enabled);
    if (c.state == Payload::DECODE_ERROR) {
      EXPECT_EQ(0u, got.durationSeconds);
      EXPECT_TRUE(got.logSpec.empty());
      EXPECT_TRUE(got.hostname.empty());
    } else {
      EXPECT_EQ(60u, got.durationSeconds);
    }
  }
}

TEST_F(PayloadSyslogConfigTest, PrintsNoSettings) {
  SyslogConfig config = settings("192.168.1.20");
  config.logSpec = "default.all";
  config.hostname = "name";
  const std::string text = printed(PayloadSyslogConfig(config));
  EXPECT_EQ("---- Payload : SYSLOG_CONFIG l=35 f=O s=ENCODABLE\n", text);
}

TEST(PayloadPush, BuildsReadsAndPrints) {
  struct Case {
    bool first, second, third;
    uint8_t flags;
  };
  const Case cases[] = {{false, true, false, 0x60}, {true, false, false, 0x10},
                        {false, false, true, 0xA0}, {true, true, true, 0xD0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(unsigned(c.flags));
    const PayloadPush push(7, 3, c.first, c.second, c.third);
    EXPECT_EQ(Payload::ENCODABLE, push.state());
    EXPECT_EQ(0, push.flags());
    const Bytes wire = {0x4C, 0x00, 0x00, 0x0B, 0, 0, 0, 7, 0, 3, c.flags};
    EXPECT_EQ(wire, encoded(push));
    for (size_t room = 0; room < wire.size(); ++room) {
      OBufferOwner out(room);
      EXPECT_FALSE(push.encode(out));
      EXPECT_EQ(0u, out.used());
    }
    std::shared_ptr<Payload> back = decodeOne(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(Payload::DECODED, back->state());
    EXPECT_EQ(wire, encoded(*back));
  }
  const PayloadPush push(7, 3, false, true, false);
  bool on = true;
  ASSERT_TRUE(push.getFlag(on, 0x10));
  EXPECT_FALSE(on);
  ASSERT_TRUE(push.getFlag(on, 0x40));
  EXPECT_TRUE(on);
  uint32_t seq = 0;
  uint16_t id = 0;
  ASSERT_TRUE(push.getSeq(seq));
  ASSERT_TRUE(push.getPnsId(id));
  EXPECT_EQ(7u, seq);
  EXPECT_EQ(3u, id);
  EXPECT_EQ("---- Payload : Push l=11 f=- s=ENCODABLE\nSequence number: 7, pnsId: 3\n", printed(push));

  std::shared_ptr<Payload> shortBody = decodeOne({0x4C, 0x00, 0x00, 0x0A, 0, 0, 0, 7, 0, 3});
  ASSERT_TRUE(shortBody);
  EXPECT_EQ(Payload::DECODE_ERROR, shortBody->state());
  ASSERT_TRUE(shortBody->getSeq(seq));
  EXPECT_EQ(0u, seq);
}

TEST(PayloadPushData, BuildsReadsAndPrints) {
  const PayloadPushData data(1, 2, {'h', 'i'});
  EXPECT_EQ(8u, data.length());
  const Bytes wire = {0x4D, 0x00, 0x00, 0x08, 0x01, 0x02, 'h', 'i'};
  EXPECT_EQ(wire, encoded(data));
  for (size_t room = 0; room < wire.size(); ++room) {
    OBufferOwner out(room);
    EXPECT_FALSE(data.encode(out));
    EXPECT_EQ(0u, out.used());
  }
  EXPECT_EQ("---- Payload : PUSH_DATA l=8 f=- s=ENCODABLE\nPurpose: 1, data type: 2, data:\nhi",
            printed(data));

  struct Case {
    Bytes wire;
    Payload::state_t state;
    size_t size;
  };
  const Case cases[] = {
      {{0x4D, 0x00, 0x00, 0x05, 0x01}, Payload::DECODE_ERROR, 0},
      {{0x4D, 0x00, 0x00, 0x06, 0x01, 0x02}, Payload::DECODED, 0},
      {wire, Payload::DECODED, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.size());
    std::shared_ptr<Payload> p = decodeOne(c.wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.state, p->state());
    auto* pushData = dynamic_cast<PayloadPushData*>(p.get());
    ASSERT_NE(nullptr, pushData);
    std::vector<uint8_t> bytes = {9};
    size_t n = 99;
    ASSERT_TRUE(pushData->getData(bytes, n));
    EXPECT_EQ(c.size, n);
    EXPECT_EQ(c.size, bytes.size());
  }
  uint8_t purpose = 0, type = 0;
  ASSERT_TRUE(data.getPurpose(purpose));
  ASSERT_TRUE(data.getDataType(type));
  EXPECT_EQ(1, purpose);
  EXPECT_EQ(2, type);
}

}  // namespace
}  // namespace trelk

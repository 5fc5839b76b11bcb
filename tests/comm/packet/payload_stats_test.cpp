#include "comm/packet/payload_stats.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "json_text.h"
#include "log_lines.h"
#include "payload_bytes.h"
#include "wire_form.h"
#include "support/capture_log.h"
#include "support/truncation.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

std::shared_ptr<RendezvousStats> rendezvous(int ports, int sockets, uint8_t own, uint8_t peer) {
  auto stats = std::make_shared<RendezvousStats>();
  stats->portsOpened = ports;
  stats->socketsOpened = sockets;
  stats->ownNatType = own;
  stats->peerNatType = peer;
  return stats;
}

TEST(PayloadStats, GoldenBytesAndRoundTrip) {
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;  // null: received only
    Bytes wire;
    const char* header;
  };
  const Case cases[] = {
      {"STATS", std::make_shared<PayloadStats>(PayloadStats::CLIENT_CONNECTION_FAIL), {0x42, 0x00, 0x00, 0x05, 0x05},
       "---- Payload : STATS l=5 f=- s="},
      {"CONNECT_STATS", std::make_shared<PayloadConnectStats>(TP_CONNECTION_TYPE_UDP_RELAY),
       {0x43, 0x00, 0x00, 0x06, 0x01, 0x03}, "---- Payload : CONNECT_STATS l=6 f=- s="},
      {"RENDEZVOUS_STATS", std::make_shared<PayloadRendezvousStats>(rendezvous(70000, 2, 0x07, 0x27)),
       {0x44, 0x00, 0x00, 0x0B,  //
        0x01,                    // version
        0x07, 0x27,              // client and device NAT bytes, flags included
        0x11, 0x70,              // ports: 70000 travels as 4464
        0x00, 0x02},             // sockets
       "---- Payload : RENDEZVOUS_STATS l=11 f=- s="},
      {"CONNECTION_STATS", std::make_shared<PayloadConnectionStats>(1, 2, 3, 4, 0x05060708),
       {0x45, 0x00, 0x00, 0x19, 0x01,  //
        0x00, 0x00, 0x00, 0x01,        // duration
        0x00, 0x00, 0x00, 0x02,        // received packets
        0x00, 0x00, 0x00, 0x03,        // sent packets
        0x00, 0x00, 0x00, 0x04,        // received bytes
        0x05, 0x06, 0x07, 0x08},       // sent bytes
       "---- Payload : CONNECTION_STATS l=25 f=- s="},
      {"ATTACH_STATS", nullptr, {0x46, 0x00, 0x00, 0x07, 0x01, 0x06, 0x01}, "---- Payload : ATTACH_STATS l=7 f=- s="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Payload> back =
        c.payload ? test::expectWireForm(*c.payload, c.wire) : test::expectReadBack(c.wire);
    ASSERT_TRUE(back);
    if (c.payload) {
      EXPECT_EQ(std::string(c.header) + "ENCODABLE\n", printed(*c.payload));
    }
    EXPECT_EQ(std::string(c.header) + "DECODED\n", printed(*back));

    // Cut bodies never decode; the reader gets a view, as the chain decoder gives it.
    const Bytes body(c.wire.begin() + 4, c.wire.end());
    const uint8_t type = c.wire[0];
    test::expectEveryPrefixFails(body, [type](const IBuffer& in) {
      Bytes whole = {type, 0x00, 0x00, static_cast<uint8_t>(4 + in.free())};
      whole.insert(whole.end(), in.getPos(), in.end());
      const auto p = decodeOne(whole);
      return p && p->state() != Payload::DECODE_ERROR;
    });
  }
}

TEST(PayloadStats, ReadingMessages) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.user1", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  struct Case {
    const char* name;
    Bytes wire;
    Payload::state_t state;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {"empty STATS", {0x42, 0, 0, 4}, Payload::DECODE_ERROR, "Can't read stats type"},
      {"CONNECT_STATS without version", {0x43, 0, 0, 4}, Payload::DECODE_ERROR, "Can't read version"},
      {"CONNECT_STATS without type", {0x43, 0, 0, 5, 0x01}, Payload::DECODE_ERROR, "Can't read connection type"},
      {"CONNECT_STATS version 7", {0x43, 0, 0, 6, 0x07, 0x03}, Payload::DECODED, nullptr},
      {"RENDEZVOUS_STATS version 2", {0x44, 0, 0, 11, 0x02, 7, 7, 0, 1, 0, 1}, Payload::DECODE_ERROR, nullptr},
      {"CONNECTION_STATS version 2",
       {0x45, 0, 0, 25, 0x02, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5},
       Payload::DECODE_ERROR, nullptr},
      {"ATTACH_STATS version 2", {0x46, 0, 0, 7, 0x02, 0, 1}, Payload::DECODE_ERROR, nullptr},
      {"RENDEZVOUS_STATS without version", {0x44, 0, 0, 4}, Payload::DECODE_ERROR, "Can't read version"},
      {"cut RENDEZVOUS_STATS", {0x44, 0, 0, 8, 0x01, 7, 7, 0}, Payload::DECODE_ERROR,
       "Can't read rendezvous stats packet"},
      {"cut CONNECTION_STATS", {0x45, 0, 0, 9, 0x01, 0, 0, 0, 1}, Payload::DECODE_ERROR,
       "Can't read connection stats packet"},
      {"cut ATTACH_STATS", {0x46, 0, 0, 6, 0x01, 0}, Payload::DECODE_ERROR, "Can't read attach stats packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = decodeOne(c.wire);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.state, p->state());
    const auto lines = test::linesSoFar(*cap);
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].text.find(c.line)) << lines[0].text;
      EXPECT_EQ(LogMask::USER1, lines[0].level);
    }
  }
  auto v7 = std::dynamic_pointer_cast<PayloadConnectStats>(decodeOne({0x43, 0, 0, 6, 0x07, 0x03}));
  ASSERT_TRUE(v7);
  EXPECT_EQ(7u, v7->version());
  EXPECT_EQ("UDP_RELAY", v7->connectionTypeString());
  EXPECT_EQ((Bytes{0x43, 0, 0, 6, 0x07, 0x03}), encoded(*v7));  // its own version goes back out

  // A short room logs too.
  OBufferOwner out(24);
  EXPECT_FALSE(PayloadConnectionStats(1, 2, 3, 4, 5).encode(out));
  EXPECT_EQ(0u, out.used());
  EXPECT_TRUE(test::anyLineHas(test::linesSoFar(*cap), "Could not encode payload"));
}

TEST(PayloadStats, NameTables) {
  struct Case {
    uint8_t code;
    const char* event;
    const char* connection;
    const char* attach;
  };
  const Case cases[] = {
      {0, "UNKNOWN_EVENT", "CONNECTING", "OK"},
      {1, "DEVICE_CONNECTION_OPEN", "LOCAL", "FAILED"},
      {2, "DEVICE_CONNECTION_FAIL", "P2P", "VERIFICATION_FAILED"},
      {3, "DEVICE_CONNECTION_CLOSE", "UDP_RELAY", "DECRYPTION_FAILED"},
      {4, "CLIENT_CONNECTION_OPEN", "TCP_RELAY", "ATTACH_TIMED_OUT"},
      {5, "CLIENT_CONNECTION_FAIL", "HTTP_RELAY", "GSP_ATTACH_FAILED"},
      {6, "CLIENT_CONNECTION_CLOSE", "LOCAL_LEGACY", "CONTROLLER_INVITE_FAILE"},
      {7, "DEVICE_ATTACH_FAIL", "UNKNOWN", "DNS_LOOKUP_FAILED"},
      {8, "DEVICE_STREAM_CLOSE", "UNKNOWN", "NONCE_VERIFICATION_FAILED"},
      {9, "UNKNOWN_EVENT", "UNKNOWN", "INTEGRITY_CHECK_FAILED"},
      {10, "UNKNOWN_EVENT", "UNKNOWN", ""},
      {255, "UNKNOWN_EVENT", "UNKNOWN", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(unsigned(c.code));
    EXPECT_EQ(c.event, PayloadStats(c.code).statsType());
    EXPECT_EQ(c.connection, PayloadConnectStats(c.code).connectionTypeString());
    auto attach = std::dynamic_pointer_cast<PayloadAttachStats>(decodeOne({0x46, 0, 0, 7, 0x01, c.code, 0x00}));
    ASSERT_TRUE(attach);
    EXPECT_EQ(c.attach, attach->statusCodeString());
  }
}

TEST(PayloadStats, JsonForms) {
  struct Case {
    const char* name;
    std::function<Json::Value()> json;
    std::string expected;
  };
  const Case cases[] = {
      {"rendezvous, flag bit set",
       [] {
         Json::Value target;
         target["kept"] = "yes";
         target["portsOpened"] = "replaced";
         return PayloadRendezvousStats(rendezvous(70000, 3, 0x27, 0x07)).json(target);
       },
       R"({"clientNat": "UNKNOWN", "deviceNat": "SYMMETRIC", "kept": "yes", "portsOpened": 4464, "socketsOpened": 3})"},
      {"rendezvous, plain types",
       [] {
         Json::Value target;
         return PayloadRendezvousStats(rendezvous(0, 0, 0x04, 0x08)).json(target);
       },
       R"({"clientNat": "CONE", "deviceNat": "FIREWALL", "portsOpened": 0, "socketsOpened": 0})"},
      {"rendezvous, beyond the table",
       [] {
         Json::Value target;
         return PayloadRendezvousStats(rendezvous(1, 1, 0x09, 0x87)).json(target);
       },
       R"({"clientNat": "UNKNOWN", "deviceNat": "UNKNOWN", "portsOpened": 1, "socketsOpened": 1})"},
      {"connection",
       [] { return PayloadConnectionStats(1500, 2, 3, 4, 4000000000u).json(); },
       R"({"duration": 1500, "receivedBytes": 4, "receivedPackets": 2, "sentBytes": 4000000000, "sentPackets": 3})"},
      {"attach, encrypted",
       [] {
         auto p = std::dynamic_pointer_cast<PayloadAttachStats>(decodeOne({0x46, 0, 0, 7, 0x01, 0x06, 0x01}));
         return p->json();
       },
       R"({"encrypted": "yes", "status": "CONTROLLER_INVITE_FAILE"})"},
      {"attach, unknown status",
       [] {
         auto p = std::dynamic_pointer_cast<PayloadAttachStats>(decodeOne({0x46, 0, 0, 7, 0x01, 10, 0xFE}));
         return p->json();
       },
       R"({"encrypted": "no", "status": ""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, test::pythonJson(c.json()));
  }
  // The target itself is changed too.
  Json::Value target;
  (void)PayloadRendezvousStats(rendezvous(5, 6, 2, 3)).json(target);
  EXPECT_EQ("OPEN", target["clientNat"].asString());
}

}  // namespace
}  // namespace trelk

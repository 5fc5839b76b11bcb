#include "comm/packet/stats_info.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_system_info.h"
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

Json::Value jsonOf(const Payload& p) {
  if (auto s = dynamic_cast<const PayloadStatsList*>(&p)) return s->toJson();
  ADD_FAILURE() << "not an item-list payload";
  return Json::Value();
}

TEST(StatsInfo, GoldenBytesJsonAndRoundTrip) {
  auto systemInfo = std::make_shared<PayloadSystemInfo>();
  systemInfo->addSystemInfo(std::make_shared<SIStunMapping>(4));
  systemInfo->addSystemInfo(std::make_shared<SIStunDnsLatency>(25));
  auto connectionInfo = std::make_shared<PayloadConnectionInfo>();
  connectionInfo->addConnectionInfo(std::make_shared<SIConnectionDuration>(1500));
  connectionInfo->addConnectionInfo(std::make_shared<SIConnectionType>(TP_CONNECTION_TYPE_UDP_RELAY));
  auto streamStats = std::make_shared<PayloadStreamStats>();
  streamStats->addStreamStats(std::make_shared<SIStreamStat<STREAM_STATS_RTT_MIN>>(300));
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    Bytes wire;
    std::string json;
  };
  const Case cases[] = {
      {"SYSTEM_INFO",
       systemInfo,
       {0x4A, 0x00, 0x00, 0x0D,               //
        0x03, 0x03, 0x04,                     // stunMapping INDEPENDENT
        0x01, 0x06, 0x00, 0x00, 0x00, 0x19},  // stunDnsLatency 25
       R"({"stunDnsLatency": 25, "stunMapping": "INDEPENDENT"})"},
      {"empty SYSTEM_INFO", std::make_shared<PayloadSystemInfo>(), {0x4A, 0x00, 0x00, 0x04}, "null"},
      {"CONNECTION_INFO",
       connectionInfo,
       {0x50, 0x00, 0x00, 0x0D,              //
        0x02, 0x06, 0x00, 0x00, 0x05, 0xDC,  // duration 1500
        0x01, 0x03, 0x03},                   // type UDP_RELAY
       R"({"duration": 1500, "type": "UDP_RELAY"})"},
      {"STREAM_STATS",
       streamStats,
       {0x4E, 0x00, 0x00, 0x08,  //
        0x0A, 0x04, 0x01, 0x2C},  // rttMin 300, a u16 item of 4 bytes
       R"({"rttMin": 300})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Payload> back = test::expectWireForm(*c.payload, c.wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(c.json, test::pythonJson(jsonOf(*c.payload)));
    EXPECT_EQ(c.json, test::pythonJson(jsonOf(*back)));
    EXPECT_EQ("", printed(*c.payload));
  }
}

TEST(StatsInfo, ReceivedItems) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.error", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  struct Case {
    const char* name;
    uint8_t type;
    Bytes body;
    std::string json;
    const char* line;  // the one line logged; null for none
  };
  const Case cases[] = {
      {"unknown id dropped, the next item read", 0x4A, {0x0B, 0x03, 0x07, 0x03, 0x03, 0x04},
       R"({"stunMapping": "INDEPENDENT"})", "Unknown system info type 11"},
      {"u32 item with two value bytes", 0x4A, {0x01, 0x04, 0x00, 0x19, 0x03, 0x03, 0x04},
       R"({"stunMapping": "INDEPENDENT"})", nullptr},
      {"length past the end", 0x4A, {0x03, 0x03, 0x04, 0x05, 0x30, 0x06, 0x03, 0x01},
       R"({"stunMapping": "INDEPENDENT", "stunPortPreserving": true})", nullptr},
      {"single trailing byte", 0x4A, {0x03, 0x03, 0x04, 0x07}, R"({"stunMapping": "INDEPENDENT"})", nullptr},
      {"length bytes 0 and 1", 0x4A, {0x05, 0x00, 0x06, 0x01, 0x03, 0x03, 0x04},
       R"({"stunMapping": "INDEPENDENT"})", nullptr},
      {"bool from 2, extra value bytes ignored", 0x4A, {0x05, 0x03, 0x02, 0x01, 0x07, 0, 0, 0, 25, 0xFF},
       R"({"stunDnsLatency": 25, "stunMissingFirewall": true})", nullptr},
      {"a repeated item replaces", 0x4A, {0x03, 0x03, 0x04, 0x03, 0x03, 0x02}, R"({"stunMapping": "NO_NAT"})",
       nullptr},
      {"STUN values outside the tables", 0x4A, {0x03, 0x03, 0x09, 0x04, 0x03, 0x00, 0x09, 0x03, 0x03},
       R"({"nat64": "PREDICTABLE", "stunFiltering": "0", "stunMapping": "9"})", nullptr},
      {"connection type 9", 0x50, {0x01, 0x03, 0x09}, R"j({"type": "unknown(9)"})j", nullptr},
      {"connection info id 9", 0x50, {0x09, 0x06, 0, 0, 0, 1, 0x07, 0x06, 10, 0, 1, 5},
       R"({"clientIp": "10.0.1.5"})", "Unknown connection info type 9"},
      {"device address", 0x50, {0x08, 0x06, 192, 168, 255, 1}, R"({"deviceIp": "192.168.255.1"})", nullptr},
      {"stream closed aborted", 0x4E, {0x17, 0x03, 0x03}, R"({"status": "CLOSED_ABORTED"})", nullptr},
      {"stream status 9", 0x4E, {0x17, 0x03, 0x09}, R"j({"status": "unknown(9)"})j", nullptr},
      {"u16 stream item with one byte", 0x4E, {0x18, 0x03, 0x07, 0x01, 0x06, 0, 0, 0x01, 0x00},
       R"({"sentPackets": 256})", nullptr},
      {"unknown stream id", 0x4E, {0x1F, 0x03, 0x07}, "null", "Unknown stream stats type 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = {c.type, 0x00, 0x00, static_cast<uint8_t>(4 + c.body.size())};
    wire.insert(wire.end(), c.body.begin(), c.body.end());
    size_t used = 0;
    auto p = decodeOne(wire, &used);
    ASSERT_TRUE(p);
    EXPECT_EQ(Payload::DECODED, p->state());
    EXPECT_EQ(wire.size(), used);
    EXPECT_EQ(c.json, test::pythonJson(jsonOf(*p)));
    const auto lines = test::linesSoFar(*cap);
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << lines.front().text;
    } else {
      ASSERT_EQ(1u, lines.size());
      EXPECT_EQ(LogMask::ERR, lines[0].level);
      EXPECT_NE(std::string::npos, lines[0].text.find(c.line)) << lines[0].text;
    }
  }
}

TEST(StatsInfo, ValueReadersNeedTheirBytes) {
  // A value reader too short for its wire type gives nothing and does not move.
  const auto u32 = [](const IBuffer& in) { return static_cast<bool>(SIDecode<uint32_t>::decode(in)); };
  const auto u16 = [](const IBuffer& in) { return static_cast<bool>(SIDecode<uint16_t>::decode(in)); };
  const auto u8 = [](const IBuffer& in) { return static_cast<bool>(SIDecode<uint8_t>::decode(in)); };
  test::expectEveryPrefixFails({0x01, 0x02, 0x03, 0x04}, u32);
  test::expectEveryPrefixFails({0x01, 0x02}, u16);
  test::expectEveryPrefixFails({0x01}, u8);
  const Bytes text = {'a', 'b', 'c'};
  const IBuffer whole(text);
  ASSERT_TRUE(whole.skip(1));
  EXPECT_EQ("abc", *SIDecode<std::string>::decode(whole));  // from the reader's start
  EXPECT_EQ("", *SIDecode<std::string>::decode(IBuffer()));
  EXPECT_EQ((Bytes{0x07, 0x05, 'a', 'b', 'c'}), StatsInfoHelper::encodeHeader(7, text));
  EXPECT_EQ(3u, SILength<std::string>::length("abc"));
}

TEST(StatsInfo, NamesOutsideTheEnumerations) {
  EXPECT_EQ("unknown(11)", SIName<tp_payload_system_info_e>::name(static_cast<tp_payload_system_info_e>(11)));
  EXPECT_EQ("unknown(0)", SIName<tp_payload_system_info_e>::name(static_cast<tp_payload_system_info_e>(0)));
  EXPECT_EQ("unknown(31)", SIName<tp_payload_stream_stats_e>::name(static_cast<tp_payload_stream_stats_e>(31)));
  EXPECT_EQ("unknown(9)", SIName<tp_payload_connection_info_e>::name(static_cast<tp_payload_connection_info_e>(9)));
  EXPECT_EQ("sendSegmentAllocFailures", SIStreamStat<STREAM_STATS_SEND_SEGMENT_ALLOC_FAILURES>(1).name());
  EXPECT_EQ("globalIpChanges", SIGlobalIpChanges(0).name());
  EXPECT_EQ("deviceIp", SIConnectionDeviceIp(0).name());
}

TEST(StatsInfo, EveryStreamStatisticRoundTrips) {
  // Ids 10-21 and 24-26 are u16, 23 is u8, the rest u32: each item's length follows its id.
  auto stats = std::make_shared<PayloadStreamStats>();
  Bytes body;
  for (uint8_t id = 1; id <= STREAM_STATS_ITEM_COUNT; ++id) {
    const size_t size = id == 23 ? 1 : ((id >= 10 && id <= 21) || (id >= 24 && id <= 26)) ? 2 : 4;
    body.push_back(id);
    body.push_back(static_cast<uint8_t>(size + 2));
    for (size_t i = 0; i < size; ++i) body.push_back(static_cast<uint8_t>(i + 1 == size ? id : 0));
  }
  Bytes wire = {0x4E, 0x00, 0x00, static_cast<uint8_t>(4 + body.size())};
  wire.insert(wire.end(), body.begin(), body.end());
  auto back = std::dynamic_pointer_cast<PayloadStreamStats>(decodeOne(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(STREAM_STATS_ITEM_COUNT, back->items().size());
  EXPECT_EQ(wire, encoded(*back));
  const Json::Value json = back->toJson();
  EXPECT_EQ(10, json["rttMin"].asInt());
  EXPECT_EQ("unknown(23)", json["status"].asString());
  EXPECT_EQ(30u, json["sendSegmentAllocFailures"].asUInt());
}

TEST(StatsInfo, ConnectionInfoIntoATarget) {
  PayloadConnectionInfo info;
  info.addConnectionInfo(std::make_shared<SIConnectionDuration>(7));
  info.addConnectionInfo(std::make_shared<SIConnectionClientIp>(0x0A000105));
  Json::Value target;
  target["duration"] = "old";
  target["other"] = 1;
  const Json::Value copy = info.toJson(target);
  EXPECT_EQ(R"({"clientIp": "10.0.1.5", "duration": 7, "other": 1})", test::pythonJson(copy));
  EXPECT_EQ(copy, target);
  EXPECT_EQ(R"({"clientIp": "10.0.1.5", "duration": 7})", test::pythonJson(info.toJson()));
}

TEST(StatsInfo, StunResultItems) {
  struct Case {
    const char* name;
    boost::optional<bool> firewall;
    bool nat64Present;
    bool nat64Predictable;
    std::vector<uint8_t> ids;
    uint8_t nat64;
  };
  const Case cases[] = {
      {"no firewall finding", boost::none, false, false, {3, 4, 6, 7, 8, 10, 9, 1, 2}, 1},
      {"firewall finding", true, true, false, {3, 4, 5, 6, 7, 8, 10, 9, 1, 2}, 2},
      {"predictable NAT64", false, true, true, {3, 4, 5, 6, 7, 8, 10, 9, 1, 2}, 3},
      {"prefix without NAT64", boost::none, false, true, {3, 4, 6, 7, 8, 10, 9, 1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stun::StunResult result;
    result.mappingType = stun::StunMappingType::PORT_DEPENDENT;
    result.filteringType = stun::StunFilteringType::ADDRESS_DEPENDENT;
    result.missingRouterFirewall = c.firewall;
    result.portPreserving = true;
    result.hairpin = false;
    result.genericNatAlg = true;
    result.globalIpChanges = false;
    result.nat64.present = c.nat64Present;
    result.nat64.predictable = c.nat64Predictable;
    result.dnsLatency = 12;
    result.udpLatency = 70000;
    PayloadSystemInfo info;
    info.addStunResult(result);
    std::vector<std::string> names;
    for (const auto& item : info.items()) names.push_back(item->name());
    std::vector<std::string> expected;
    for (uint8_t id : c.ids) {
      expected.push_back(SIName<tp_payload_system_info_e>::name(static_cast<tp_payload_system_info_e>(id)));
    }
    EXPECT_EQ(expected, names);
    const Json::Value json = info.toJson();
    EXPECT_EQ("PORT_DEPENDENT", json["stunMapping"].asString());
    EXPECT_EQ("ADDRESS_DEPENDENT", json["stunFiltering"].asString());
    EXPECT_TRUE(json["stunPortPreserving"].asBool());
    EXPECT_FALSE(json["stunHairPinning"].asBool());
    EXPECT_TRUE(json["stunGenericNatAlg"].asBool());
    EXPECT_FALSE(json["globalIpChanges"].asBool());
    EXPECT_EQ(12u, json["stunDnsLatency"].asUInt());
    EXPECT_EQ(70000u, json["stunUdpLatency"].asUInt());
    EXPECT_EQ(c.firewall.has_value(), json.isMember("stunMissingFirewall"));
    const auto nat64 = std::dynamic_pointer_cast<SINat64>(info.items()[c.ids.size() - 3]);
    ASSERT_TRUE(nat64);
    EXPECT_EQ(c.nat64, nat64->value());
    // It appends: a second call doubles the list.
    info.addStunResult(result);
    EXPECT_EQ(2 * c.ids.size(), info.items().size());
  }
}

TEST(StatsInfo, ShortRoomLogsAndRestores) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.user1", __FILE__, __LINE__);
  (void)test::linesSoFar(*cap);
  PayloadSystemInfo info;
  info.addSystemInfo(std::make_shared<SIStunUdpLatency>(1));
  OBufferOwner out(9);
  ASSERT_TRUE(out.write(static_cast<uint8_t>(0xEE)));
  EXPECT_FALSE(info.encode(out));  // 10 bytes into 8
  EXPECT_EQ(1u, out.used());
  EXPECT_TRUE(test::anyLineHas(test::linesSoFar(*cap), "Could not encode payload"));
}

}  // namespace
}  // namespace trelk

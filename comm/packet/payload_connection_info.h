#pragma once
// Two item-list payloads (see stats_info.h for the item format).
//
// STREAM_STATS (0x4E), one reliable stream:
//    1 sentPackets  2 sentBytes  3 sentResentPackets  4 receivedPackets  5 receivedBytes
//    6 receivedResentPackets  7 reorderedOrLostPackets  8 userWrite  9 userRead     u32 each
//   10-21 rttMin/Max/Avg, cwndMin/Max/Avg, ssThresholdMin/Max/Avg, flightSizeMin/Max/Avg u16 each
//   22 duration u32   23 status u8 (tp_payload_stream_stats_status_e)
//   24 cpId  25 spId  26 tag  u16 each
//   27 timeFirstMbReceived  28 timeFirstMbSent  29 timeouts  30 sendSegmentAllocFailures u32 each
//
// CONNECTION_INFO (0x50), one connection:
//    1 type u8 (connection type)  2 duration u32 (ms)  3 sentBytes  4 sentPackets
//    5 receivedBytes  6 receivedPackets  u32 each   7 clientIp  8 deviceIp  u32 (SIIpV4)
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "comm/packet/payload_stats.h"
#include "comm/packet/stats_info.h"

namespace trelk {

enum tp_payload_stream_stats_e : uint8_t {
  STREAM_STATS_SENT_PACKETS = 1,
  STREAM_STATS_SENT_BYTES = 2,
  STREAM_STATS_SENT_RESENT_PACKETS = 3,
  STREAM_STATS_RECEIVED_PACKETS = 4,
  STREAM_STATS_RECEIVED_BYTES = 5,
  STREAM_STATS_RECEIVED_RESENT_PACKETS = 6,
  STREAM_STATS_REORDERED_OR_LOST_PACKETS = 7,
  STREAM_STATS_USER_WRITE = 8,
  STREAM_STATS_USER_READ = 9,
  STREAM_STATS_RTT_MIN = 10,
  STREAM_STATS_RTT_MAX = 11,
  STREAM_STATS_RTT_AVG = 12,
  STREAM_STATS_CWND_MIN = 13,
  STREAM_STATS_CWND_MAX = 14,
  STREAM_STATS_CWND_AVG = 15,
  STREAM_STATS_SS_THRESHOLD_MIN = 16,
  STREAM_STATS_SS_THRESHOLD_MAX = 17,
  STREAM_STATS_SS_THRESHOLD_AVG = 18,
  STREAM_STATS_FLIGHT_SIZE_MIN = 19,
  STREAM_STATS_FLIGHT_SIZE_MAX = 20,
  STREAM_STATS_FLIGHT_SIZE_AVG = 21,
  STREAM_STATS_DURATION = 22,
  STREAM_STATS_STATUS = 23,
  STREAM_STATS_CP_ID = 24,
  STREAM_STATS_SP_ID = 25,
  STREAM_STATS_TAG = 26,
  STREAM_STATS_TIME_FIRST_MB_RECEIVED = 27,
  STREAM_STATS_TIME_FIRST_MB_SENT = 28,
  STREAM_STATS_TIMEOUTS = 29,
  STREAM_STATS_SEND_SEGMENT_ALLOC_FAILURES = 30,
};
constexpr size_t STREAM_STATS_ITEM_COUNT = 30;

enum tp_payload_stream_stats_status_e : uint8_t {
  STREAM_STATUS_OPEN = 1,
  STREAM_STATUS_CLOSED = 2,
  STREAM_STATUS_CLOSED_ABORTED = 3,
};

enum tp_payload_connection_info_e : uint8_t {
  CONNECTION_INFO_TYPE = 1,
  CONNECTION_INFO_DURATION = 2,
  CONNECTION_INFO_SENT_BYTES = 3,
  CONNECTION_INFO_SENT_PACKETS = 4,
  CONNECTION_INFO_RECEIVED_BYTES = 5,
  CONNECTION_INFO_RECEIVED_PACKETS = 6,
  CONNECTION_INFO_CLIENT_IP = 7,
  CONNECTION_INFO_DEVICE_IP = 8,
};
constexpr size_t CONNECTION_INFO_ITEM_COUNT = 8;

template <>
struct SIName<tp_payload_stream_stats_e> {
  static std::string name(tp_payload_stream_stats_e id);
};
template <>
struct SIName<tp_payload_connection_info_e> {
  static std::string name(tp_payload_connection_info_e id);
};
// "OPEN", "CLOSED", "CLOSED_ABORTED", else "unknown(<value>)".
template <>
struct SIJson<tp_payload_stream_stats_status_e> {
  static Json::Value toJson(tp_payload_stream_stats_status_e v);
};
// The connection type names, else "unknown(<code>)".
template <>
struct SIJson<tp_payload_connect_stats_connection_type_e> {
  static Json::Value toJson(tp_payload_connect_stats_connection_type_e v);
};

// The wire and value types of a stream statistics id.
template <tp_payload_stream_stats_e Id>
struct StreamStatTypes {
  static constexpr bool SIXTEEN_BITS = (Id >= STREAM_STATS_RTT_MIN && Id <= STREAM_STATS_FLIGHT_SIZE_AVG) ||
                                       (Id >= STREAM_STATS_CP_ID && Id <= STREAM_STATS_TAG);
  typedef typename std::conditional<SIXTEEN_BITS, uint16_t, uint32_t>::type number;
  typedef typename std::conditional<Id == STREAM_STATS_STATUS, uint8_t, number>::type wire;
  typedef typename std::conditional<Id == STREAM_STATS_STATUS, tp_payload_stream_stats_status_e, number>::type
      value;
};

// The stream statistics item of an id, e.g. SIStreamStat<STREAM_STATS_RTT_MIN>.
template <tp_payload_stream_stats_e Id>
using SIStreamStat = StatsInfoTemplate<typename StreamStatTypes<Id>::wire, typename StreamStatTypes<Id>::value,
                                       Id, tp_payload_stream_stats_e>;

typedef StatsInfoTemplate<uint8_t, tp_payload_connect_stats_connection_type_e, CONNECTION_INFO_TYPE,
                          tp_payload_connection_info_e>
    SIConnectionType;
typedef StatsInfoTemplate<uint32_t, uint32_t, CONNECTION_INFO_DURATION, tp_payload_connection_info_e>
    SIConnectionDuration;
typedef StatsInfoTemplate<uint32_t, uint32_t, CONNECTION_INFO_SENT_BYTES, tp_payload_connection_info_e>
    SIConnectionSentBytes;
typedef StatsInfoTemplate<uint32_t, uint32_t, CONNECTION_INFO_SENT_PACKETS, tp_payload_connection_info_e>
    SIConnectionSentPackets;
typedef StatsInfoTemplate<uint32_t, uint32_t, CONNECTION_INFO_RECEIVED_BYTES, tp_payload_connection_info_e>
    SIConnectionReceivedBytes;
typedef StatsInfoTemplate<uint32_t, uint32_t, CONNECTION_INFO_RECEIVED_PACKETS,
                          tp_payload_connection_info_e>
    SIConnectionReceivedPackets;
typedef StatsInfoTemplate<uint32_t, SIIpV4, CONNECTION_INFO_CLIENT_IP, tp_payload_connection_info_e>
    SIConnectionClientIp;
typedef StatsInfoTemplate<uint32_t, SIIpV4, CONNECTION_INFO_DEVICE_IP, tp_payload_connection_info_e>
    SIConnectionDeviceIp;

class PayloadStreamStats : public PayloadStatsList {
 public:
  PayloadStreamStats();
  explicit PayloadStreamStats(const IBuffer& body);
  ~PayloadStreamStats() override;

  // Null for an unknown id (logged) or a value too short for the id's wire type.
  static std::shared_ptr<StatsInfo> createStreamStat(const IBuffer& value, uint8_t id);
  void addStreamStats(std::shared_ptr<StatsInfo> item) { addItem(std::move(item)); }
};

class PayloadConnectionInfo : public PayloadStatsList {
 public:
  PayloadConnectionInfo();
  explicit PayloadConnectionInfo(const IBuffer& body);
  ~PayloadConnectionInfo() override;

  // Null for an unknown id (logged) or a value too short for the id's wire type.
  static std::shared_ptr<StatsInfo> createConnectionInfo(const IBuffer& value, uint8_t id);
  void addConnectionInfo(std::shared_ptr<StatsInfo> item) { addItem(std::move(item)); }

  using PayloadStatsList::toJson;
  // Sets one member of target per item and returns a copy of target; its other members stay.
  Json::Value toJson(Json::Value& target) const { return fillJson(target); }
};

}  // namespace trelk

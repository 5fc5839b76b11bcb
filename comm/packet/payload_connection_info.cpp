#include "comm/packet/payload_connection_info.h"

#include "base/log.h"

namespace trelk {
namespace detail {

template <uint8_t Id>
struct SIItem<tp_payload_stream_stats_e, Id> {
  typedef SIStreamStat<static_cast<tp_payload_stream_stats_e>(Id)> type;
};

template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_TYPE> { typedef SIConnectionType type; };
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_DURATION> { typedef SIConnectionDuration type; };
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_SENT_BYTES> { typedef SIConnectionSentBytes type; };
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_SENT_PACKETS> {
  typedef SIConnectionSentPackets type;
};
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_RECEIVED_BYTES> {
  typedef SIConnectionReceivedBytes type;
};
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_RECEIVED_PACKETS> {
  typedef SIConnectionReceivedPackets type;
};
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_CLIENT_IP> { typedef SIConnectionClientIp type; };
template <>
struct SIItem<tp_payload_connection_info_e, CONNECTION_INFO_DEVICE_IP> { typedef SIConnectionDeviceIp type; };

}  // namespace detail

namespace {

const char* const STREAM_NAMES[STREAM_STATS_ITEM_COUNT + 1] = {
    nullptr,
    "sentPackets",
    "sentBytes",
    "sentResentPackets",
    "receivedPackets",
    "receivedBytes",
    "receivedResentPackets",
    "reorderedOrLostPackets",
    "userWrite",
    "userRead",
    "rttMin",
    "rttMax",
    "rttAvg",
    "cwndMin",
    "cwndMax",
    "cwndAvg",
    "ssThresholdMin",
    "ssThresholdMax",
    "ssThresholdAvg",
    "flightSizeMin",
    "flightSizeMax",
    "flightSizeAvg",
    "duration",
    "status",
    "cpId",
    "spId",
    "tag",
    "timeFirstMbReceived",
    "timeFirstMbSent",
    "timeouts",
    "sendSegmentAllocFailures",
};

const char* const CONNECTION_NAMES[CONNECTION_INFO_ITEM_COUNT + 1] = {
    nullptr,       "type",          "duration",        "sentBytes", "sentPackets",
    "receivedBytes", "receivedPackets", "clientIp", "deviceIp",
};

const char* const STATUS_NAMES[] = {nullptr, "OPEN", "CLOSED", "CLOSED_ABORTED"};

constexpr auto STREAM_DECODERS =
    detail::decoders<tp_payload_stream_stats_e>(std::make_index_sequence<STREAM_STATS_ITEM_COUNT>());
constexpr auto CONNECTION_DECODERS =
    detail::decoders<tp_payload_connection_info_e>(std::make_index_sequence<CONNECTION_INFO_ITEM_COUNT>());

}  // namespace

std::string SIName<tp_payload_stream_stats_e>::name(tp_payload_stream_stats_e id) {
  return detail::nameIn(STREAM_NAMES, id);
}

std::string SIName<tp_payload_connection_info_e>::name(tp_payload_connection_info_e id) {
  return detail::nameIn(CONNECTION_NAMES, id);
}

Json::Value SIJson<tp_payload_stream_stats_status_e>::toJson(tp_payload_stream_stats_status_e v) {
  return Json::Value(detail::nameIn(STATUS_NAMES, v));
}

Json::Value SIJson<tp_payload_connect_stats_connection_type_e>::toJson(
    tp_payload_connect_stats_connection_type_e v) {
  const char* name = connectionTypeName(v);
  return Json::Value(name != nullptr ? std::string(name) : detail::unknownName(v));
}

PayloadStreamStats::PayloadStreamStats() : PayloadStatsList(STREAM_STATS) {}

PayloadStreamStats::PayloadStreamStats(const IBuffer& body)
    : PayloadStatsList(STREAM_STATS, body, &PayloadStreamStats::createStreamStat) {}

PayloadStreamStats::~PayloadStreamStats() = default;

std::shared_ptr<StatsInfo> PayloadStreamStats::createStreamStat(const IBuffer& value, uint8_t id) {
  if (const detail::SIDecoder decode = detail::decoderOf(STREAM_DECODERS, id)) return decode(value);
  TLOG_ERROR << "Unknown stream stats type " << static_cast<unsigned>(id);
  return nullptr;
}

PayloadConnectionInfo::PayloadConnectionInfo() : PayloadStatsList(CONNECTION_INFO) {}

PayloadConnectionInfo::PayloadConnectionInfo(const IBuffer& body)
    : PayloadStatsList(CONNECTION_INFO, body, &PayloadConnectionInfo::createConnectionInfo) {}

PayloadConnectionInfo::~PayloadConnectionInfo() = default;

std::shared_ptr<StatsInfo> PayloadConnectionInfo::createConnectionInfo(const IBuffer& value, uint8_t id) {
  if (const detail::SIDecoder decode = detail::decoderOf(CONNECTION_DECODERS, id)) return decode(value);
  TLOG_ERROR << "Unknown connection info type " << static_cast<unsigned>(id);
  return nullptr;
}

}  // namespace trelk

#pragma once
// One connect attempt's statistics as the statistics actor sends them: a snapshot taken by
// StatisticsMessageClient, the message that carries it to the actor, and the STATS packet made
// from it.
//
// The packet, TSI of the attempt in its header, payloads in this order:
//   STATS            the statistics type (PayloadStats::event_t)
//   SP_ID            subtype 2, the device name
//   CP_ID            subtype 1, the user id (empty without a certificate)
//   VERSION          kind 1 (client peer)
//   CONNECTION_INFO  item 2 duration in ms, item 1 connection type
//   SYSTEM_INFO      the NAT analysis' items, only when a STUN result was set
//   RENDEZVOUS_STATS only when rendezvous statistics were set
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_array.hpp>

#include "comm/packet/packet.h"
#include "comm/packet/rendezvous_stats.h"
#include "comm/packet/stun_result.h"
#include "framework/message.h"
#include "framework/serializable_message.h"
#include "util/tsi.h"

namespace trelk {

struct StatisticsReport {
  uint8_t type = 0;
  std::string deviceName;
  std::string userId;
  uint8_t connectionType = 0;
  TSI tsi;
  uint32_t durationMs = 0;
  boost::optional<stun::StunResult> stunResult;
  boost::optional<RendezvousStats> rendezvousStats;
};

// The packet of the report, encoded; empty (logged) when it cannot be encoded.
std::shared_ptr<Packet> buildStatisticsPacket(const StatisticsReport& report);

// A report on its way to the statistics actor.
class StatisticsReportMessage : public Message {
 public:
  StatisticsReportMessage(const AutomataId& destination, StatisticsReport report);
  const StatisticsReport& report() const { return report_; }
  std::string toString() const override;

 private:
  const StatisticsReport report_;
};

// The encoded bytes of one packet, for a network channel to send as they are.
class EncodedPacketMessage : public Message, public SerializableMessage {
 public:
  // Empty bytes (an empty or unencoded packet) make a message with nothing to send.
  explicit EncodedPacketMessage(Packet& packet);
  int messageBufferSize() const override { return size_ > 0 ? static_cast<int>(size_) : -1; }
  boost::shared_array<unsigned char> toBuffer() const override { return bytes_; }

 private:
  boost::shared_array<unsigned char> bytes_;
  size_t size_ = 0;
};

}  // namespace trelk

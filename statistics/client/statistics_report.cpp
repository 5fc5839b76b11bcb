/*
 * Turns a report into an encoded STATS packet and wraps finished bytes in a message for the
 * channel. buildStatisticsPacket collects the payloads in a list, inserts them in that order and
 * encodes last. EncodedPacketMessage then copies the output buffer and no longer depends on the
 * packet.
 */
#include "statistics/client/statistics_report.h"

#include <cstring>
#include <sstream>

#include "base/log.h"
#include "comm/packet/header.h"
#include "comm/packet/payload_connection_info.h"
#include "comm/packet/payload_stats.h"
#include "comm/packet/payload_system_info.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_version.h"
#include "util/program_version.h"

TRELK_LOG_REGISTER(AUTOMATA)

namespace trelk {

std::shared_ptr<Packet> buildStatisticsPacket(const StatisticsReport& report) {
  auto packet = std::make_shared<Packet>(Header::STATS, report.tsi);
  auto info = std::make_shared<PayloadConnectionInfo>();
  info->addConnectionInfo(std::make_shared<SIConnectionDuration>(report.durationMs));
  info->addConnectionInfo(std::make_shared<SIConnectionType>(report.connectionType));

  // These five go into every packet, even when the user id is empty. The list order is the order
  // of insertion, so the optional payloads must be appended after it.
  std::vector<std::shared_ptr<Payload>> payloads{
      std::make_shared<PayloadStats>(report.type),
      std::make_shared<PayloadSPId>(PayloadSPId::URL, report.deviceName),
      std::make_shared<PayloadCPId>(PayloadCPId::MAIL, report.userId),
      std::make_shared<PayloadVersion>(ProgramVersion(ProgramVersion::CP)),
      info,
  };
  if (report.stunResult) {
    auto system = std::make_shared<PayloadSystemInfo>();
    system->addStunResult(*report.stunResult);
    payloads.push_back(system);
  }
  if (report.rendezvousStats) {
    // The payload gets its own copy of the statistics, so the packet shares nothing with the
    // report.
    payloads.push_back(
        std::make_shared<PayloadRendezvousStats>(std::make_shared<RendezvousStats>(*report.rendezvousStats)));
  }
  for (const auto& payload : payloads) {
    // One refused payload gives up the whole packet; a partial report is never returned.
    if (!packet->insertPayload(payload)) {
      TLOG_ERROR << "Statistics packet: cannot add " << payload->typeName();
      return nullptr;
    }
  }
  if (!packet->encode()) {
    TLOG_ERROR << "Statistics packet of type " << static_cast<unsigned>(report.type) << " for "
               << report.deviceName << " does not encode";
    return nullptr;
  }
  return packet;
}

// Taken by value and moved, so a caller passing a temporary pays for no copy of the strings.
StatisticsReportMessage::StatisticsReportMessage(const AutomataId& destination, StatisticsReport report)
    : Message(destination, AutomataId()), report_(std::move(report)) {}

std::string StatisticsReportMessage::toString() const {
  std::ostringstream os;
  os << "StatisticsReport type " << static_cast<unsigned>(report_.type) << " for " << report_.deviceName
     << " tsi " << report_.tsi;
  return os.str();
}

EncodedPacketMessage::EncodedPacketMessage(Packet& packet) : Message(AutomataId(), AutomataId()) {
  const OBufferOwner* out = packet.getOBuffer();
  // Leaving here keeps size_ at 0 and bytes_ null, which messageBufferSize reports as -1.
  if (packet.state() != Packet::ENCODED || out == nullptr || out->size() == 0) return;
  size_ = out->size();
  // toBuffer hands out this same array by shared ownership, so it stays valid after the message is
  // gone.
  bytes_.reset(new unsigned char[size_]);
  std::memcpy(bytes_.get(), out->start(), size_);
}

}  // namespace trelk

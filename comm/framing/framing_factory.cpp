#include "comm/framing/framing_factory.h"

#include <sstream>

#include "base/log.h"
#include "comm/framing/connection_data.h"
#include "comm/framing/framing_micro_local.h"
#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_fb.h"
#include "comm/handshake/crypto_helper.h"
#include "statistics/client/statistics_message_client.h"

namespace trelk {

std::string FramingFactory::makeId(const TSI& tsi, const char* name) {
  std::ostringstream os;
  os << tsi;
  if (name != nullptr && *name != '\0') os << ' ' << name;
  return os.str();
}

bool FramingFactory::tagSupported(const ConnectionData& data) {
  bool flag = false;
  (void)data.capability.getCapability(PeerCapability::TAG, flag);
  return flag;
}

std::shared_ptr<Framing> FramingFactory::createClientFraming(ConnectionData& data, const char* name) {
  return createRelayFraming(data, name, true);
}

std::shared_ptr<Framing> FramingFactory::createServerFraming(ConnectionData& data, const char* name) {
  return createRelayFraming(data, name, false);
}

std::shared_ptr<Framing> FramingFactory::createRelayFraming(ConnectionData& data, const char* name, bool clientRole) {
  const std::string id = makeId(data.tsi, name);
  const bool tags = tagSupported(data);
  if (data.fallbacks.empty()) {
    TLOG_ERROR << id << " No Transceiver created: fb=" << 0;
    return std::shared_ptr<Framing>();
  }
  std::shared_ptr<Transceiver> relay = TransceiverFB::create(id, data.fbs(), tags, data.settings);
  TLOG_INFO << id << " Connecting using Standard Framing with " << (tags ? "TAGs" : "no tags") << " and "
            << "TCP";
  return PacketFraming::create(id.c_str(), clientRole, data.crypto, std::shared_ptr<Transceiver>(),
                               relay, data.statistics, data.clock, data.settings);
}

std::shared_ptr<Framing> FramingFactory::createMicroFraming(ConnectionData& data, const char* name,
                                                            std::shared_ptr<Transceiver> transceiver) {
  const std::string id = makeId(data.tsi, name);
  const bool tags = tagSupported(data);
  if (data.crypto) data.crypto->setSequence(kFirstMicroSequence);
  std::shared_ptr<Transceiver> relay;
  // A peer that does not understand tags never gets a relay carrier beside the direct one.
  if (tags && !data.fallbacks.empty())
    relay = TransceiverFB::create(id, data.fbs(), true, data.settings);
  TLOG_INFO << id << " Connecting using Standard Framing with possibly direct connection and fallback";
  return PacketFraming::create(id.c_str(), true, data.crypto, std::move(transceiver), relay,
                               data.statistics, data.clock, data.settings);
}

std::shared_ptr<Framing> FramingFactory::createLocalMicroFraming(const std::shared_ptr<UTrelkConnection>& connection,
                                                                 const TSI& tsi, const char* name) {
  const std::string id = makeId(tsi, name);
  TLOG_INFO << id << " Connecting using Local Micro Framing";
  return FramingMicroLocal::create("ClientPeer", id.c_str(), connection);
}

}  // namespace trelk

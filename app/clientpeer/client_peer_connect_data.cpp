#include "app/clientpeer/client_peer_connect_data.h"

#include <ostream>
#include <utility>

#include "app/clientpeer/client_peer.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "comm/framing/framing_factory.h"
#include "comm/framing/transceiver.h"
#include "comm/framing/utrelk_connection.h"

TRELK_LOG_REGISTER(CONNECTION)

namespace trelk {

ClientPeerConnectData::ClientPeerConnectData(std::shared_ptr<uint32_t> holder)
    : ConnectionData(nullptr), tsiHolder(std::move(holder)) {}

ClientPeerConnectData::~ClientPeerConnectData() = default;

ConnectionData::connect_t ClientPeerConnectData::connectTo(ClientPeer* clientPeer, const std::string& deviceName,
                                                           PeerCapability::p2pEncryption_t wish) {
  p2pEncryption = wish;
  if (clientPeer == nullptr) return FAILURE;
  return clientPeer->connectTo(deviceName, *this);
}

void ClientPeerConnectData::connectedToLegacyDevice(std::shared_ptr<UTrelkConnection> connection) {
  legacyConnection = std::move(connection);
  uState = U_LOCAL;
}

void ClientPeerConnectData::connectedToUDevice(std::shared_ptr<Transceiver> t) {
  uState = t ? U_DIRECT : U_REMOTE;
  transceiver = std::move(t);
}

std::shared_ptr<Framing> ClientPeerConnectData::createFraming(const char* name) {
  std::shared_ptr<Transceiver> taken = std::move(transceiver);
  transceiver.reset();
  switch (uState) {
    case U_REMOTE:
    case U_DIRECT:
      return FramingFactory::createMicroFraming(*this, name, std::move(taken));
    case U_NONE:
      return FramingFactory::createClientFraming(*this, name);
    case U_LOCAL: {
      if (!legacyConnection) {
        TLOG_ERROR << "createFraming " << tsi << ": Cannot create framing in state U_LOCAL: No micro connection registered.";
        return nullptr;
      }
      std::shared_ptr<UTrelkConnection> connection = std::move(legacyConnection);
      legacyConnection.reset();
      return FramingFactory::createLocalMicroFraming(connection, tsi, name);
    }
    default:
      TLOG_ERROR << "createFraming " << tsi << ": Unknown state: " << uState;
      return nullptr;
  }
}

void ClientPeerConnectData::print(std::ostream& os) const {
  ConnectionData::print(os);
  switch (uState) {
    case U_NONE:
      os << ",U_NONE";
      break;
    case U_LOCAL:
      os << ",U_LOCAL";
      break;
    case U_REMOTE:
      os << ",U_REMOTE";
      break;
    case U_DIRECT:
      os << " U_DIRECT";
      break;
    default:
      os << ",U_??";
      break;
  }
  os << ",uCon:" << (legacyConnection ? '1' : '0') << ",reason:" << reason << ",'" << text << "'";
  microInfo.print(os);
}

void ClientPeerConnectData::takeResultOf(ClientPeerConnectData& from) {
  fallbacks = std::move(from.fallbacks);
  crypto = std::move(from.crypto);
  tsi = from.tsi;
  protocol = from.protocol;
  capability = from.capability;
  directEndpoint = from.directEndpoint;
  text = std::move(from.text);
  transceiver = std::move(from.transceiver);
  uState = from.uState;
  reason = from.reason;
  microInfo = std::move(from.microInfo);
  legacyConnection = std::move(from.legacyConnection);
}

std::ostream& operator<<(std::ostream& os, const ClientPeerConnectData& data) {
  data.print(os);
  return os;
}

}  // namespace trelk

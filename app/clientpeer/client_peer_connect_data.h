#pragma once
// The client peer's form of a connect result: besides the general result it says whether a
// device-stack peer was reached and how (its own UDP transceiver, relays only, or a legacy LAN
// dialogue), holds the failure reason and the device's info keys, and builds the framing that
// fits.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "comm/framing/connection_data.h"
#include "comm/packet/peer_capability.h"
#include "util/micro_info.h"

class ClientPeer;

namespace trelk {

class Transceiver;
class UTrelkConnection;

class ClientPeerConnectData : public ConnectionData {
 public:
  enum uState_t : uint32_t { U_NONE = 0, U_LOCAL = 1, U_REMOTE = 2, U_DIRECT = 3 };

  // Written into a connect-id holder by an abort that came before the connect id: the connect
  // then ends at once with USER_ABORT. Never a connect id.
  static constexpr uint32_t kAbortedBeforeStart = 0xFFFFFFFFu;

  // `tsiHolder` receives the connect id of the next connect; it may be empty.
  explicit ClientPeerConnectData(std::shared_ptr<uint32_t> tsiHolder);
  ~ClientPeerConnectData() override;

  // Stores the encryption wish, then connects through the client peer; blocks (at most the
  // root actor's wait). FAILURE with a null client peer.
  connect_t connectTo(ClientPeer* clientPeer, const std::string& deviceName,
                      PeerCapability::p2pEncryption_t p2pEncryption);
  connect_t connectTo(const boost::shared_ptr<ClientPeer>& clientPeer, const std::string& deviceName,
                      PeerCapability::p2pEncryption_t p2pEncryption) {
    return connectTo(clientPeer.get(), deviceName, p2pEncryption);
  }

  // U_LOCAL with that dialogue.
  void connectedToLegacyDevice(std::shared_ptr<UTrelkConnection> connection);
  // U_DIRECT with a transceiver, U_REMOTE without one.
  void connectedToUDevice(std::shared_ptr<Transceiver> transceiver);

  // The framing by uState; the transceiver and the legacy dialogue move into it, so a second
  // call finds them gone. Empty, with an error line, for U_LOCAL without a dialogue and for an
  // unknown state.
  std::shared_ptr<Framing> createFraming(const char* name) override;
  // The general result, the state word, ",uCon:" 1 or 0, ",reason:" the reason, ",'" text "'"
  // and the info keys.
  void print(std::ostream& os) const override;

  // Moves what a connect filled into `from` over to this object: everything but the statistics
  // client, the connect-id holder and the encryption wish, which stay this object's own.
  void takeResultOf(ClientPeerConnectData& from);

  std::string text;
  std::shared_ptr<Transceiver> transceiver;
  uint32_t uState = U_NONE;
  std::shared_ptr<uint32_t> tsiHolder;
  // -1 before a verdict, 0 after a success, else the event code of the failure.
  int reason = -1;
  MicroInfo microInfo;
  std::shared_ptr<UTrelkConnection> legacyConnection;
  PeerCapability::p2pEncryption_t p2pEncryption = 0;
};

std::ostream& operator<<(std::ostream& os, const ClientPeerConnectData& data);

}  // namespace trelk

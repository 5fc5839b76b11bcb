#pragma once
// The input of one relay connection: which peer connection it carries, the gateway connection id,
// where the gateway is and how the relay handshake is run. Made only by the two factories and
// held by a boost shared pointer by its relay connection.
//
// The handshake writes the role bit into relayFlags and, after a verified GW_CONN_U answer, the
// remote fields and microTcpFallback; those are atomic because the flag rules read them from the
// owner's threads.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include "comm/framing/connection_settings.h"
#include "comm/packet/gateway_connection_id.h"
#include "crypto/crypto_context.h"
#include "util/tsi.h"

namespace trelk {

typedef uint32_t FallbackPeerType;
enum : FallbackPeerType { FALLBACK_PEER_CLIENT = 1, FALLBACK_PEER_SERVER = 2 };

// Connection types of the relay handshake.
enum : uint8_t { TP_GW_CONN_U_TYPE_TCP = 0, TP_GW_CONN_U_TYPE_WEBSOCKET = 1 };

// Relay flags of the relay handshake.
enum : uint8_t {
  GW_CONN_U_RELIABLE = 0x01,
  GW_CONN_U_KEEPALIVE = 0x02,
  GW_CONN_U_CLIENT = 0x04,
  GW_CONN_U_SERVER = 0x08,
};

class FallbackConnectionContext : private boost::noncopyable {
 public:
  typedef boost::shared_ptr<FallbackConnectionContext> Ptr;

  // Relay flags RELIABLE, plus KEEPALIVE when enableTcpRelayKeepAlive is set; type TCP;
  // unencrypted until the caller says otherwise.
  static Ptr createTcpContext(const TSI& tsi, const GatewayConnectionId& gwConnId,
                              const boost::asio::ip::tcp::endpoint& endpoint,
                              FallbackPeerType peerType,
                              boost::shared_ptr<CryptoContext> cryptoContext,
                              const ConnectionSettingsSource& settings = configurationSettings());
  // Relay flags RELIABLE and KEEPALIVE, type websocket, never encrypted.
  static Ptr createUnencryptedWebsocketContext(const TSI& tsi, const GatewayConnectionId& gwConnId,
                                               const std::string& url, FallbackPeerType peerType,
                                               boost::shared_ptr<CryptoContext> cryptoContext);

  TSI tsi;
  GatewayConnectionId gwConnId;
  uint8_t handshakeVersion = 2;
  bool encrypted = false;
  FallbackPeerType peerType = FALLBACK_PEER_CLIENT;
  boost::asio::ip::tcp::endpoint tcpEndpoint{boost::asio::ip::address_v4::any(), 0};
  std::string websocketUrl;
  boost::shared_ptr<CryptoContext> cryptoContext;
  std::atomic<uint8_t> relayFlags{0};
  uint8_t connectionType = TP_GW_CONN_U_TYPE_TCP;
  std::atomic<uint8_t> remoteFbFlags{0};
  std::atomic<uint8_t> remoteType{0};
  std::atomic<bool> microTcpFallback{false};

  // The flag rules both relay carriers answer with; `open` is the carrier's data-phase state.
  bool isReliable(bool open) const;
  bool isMicroTcpFallback() const { return microTcpFallback.load(); }
  bool requiresKeepAlive() const;

  // Only the factories can name the key.
  class Key {
    friend class FallbackConnectionContext;
    Key() = default;
  };
  explicit FallbackConnectionContext(Key) {}
};

}  // namespace trelk

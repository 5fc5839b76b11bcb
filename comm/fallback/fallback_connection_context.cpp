#include "comm/fallback/fallback_connection_context.h"

#include <boost/make_shared.hpp>

#include "base/configuration.h"

namespace trelk {

FallbackConnectionContext::Ptr FallbackConnectionContext::createTcpContext(
    const TSI& tsi, const GatewayConnectionId& gwConnId,
    const boost::asio::ip::tcp::endpoint& endpoint, FallbackPeerType peerType,
    boost::shared_ptr<CryptoContext> cryptoContext, const ConnectionSettingsSource& settings) {
  Ptr context = boost::make_shared<FallbackConnectionContext>(Key());
  context->tsi = tsi;
  context->gwConnId = gwConnId;
  context->peerType = peerType;
  context->tcpEndpoint = endpoint;
  context->cryptoContext = std::move(cryptoContext);
  context->relayFlags = settings().relayKeepAlive
                            ? uint8_t(GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE)
                            : uint8_t(GW_CONN_U_RELIABLE);
  context->connectionType = TP_GW_CONN_U_TYPE_TCP;
  return context;
}

FallbackConnectionContext::Ptr FallbackConnectionContext::createUnencryptedWebsocketContext(
    const TSI& tsi, const GatewayConnectionId& gwConnId, const std::string& url,
    FallbackPeerType peerType, boost::shared_ptr<CryptoContext> cryptoContext) {
  Ptr context = boost::make_shared<FallbackConnectionContext>(Key());
  context->tsi = tsi;
  context->gwConnId = gwConnId;
  context->peerType = peerType;
  context->websocketUrl = url;
  context->cryptoContext = std::move(cryptoContext);
  context->relayFlags = uint8_t(GW_CONN_U_RELIABLE | GW_CONN_U_KEEPALIVE);
  context->connectionType = TP_GW_CONN_U_TYPE_WEBSOCKET;
  return context;
}

bool FallbackConnectionContext::isReliable(bool open) const {
  return open && (relayFlags.load() & GW_CONN_U_RELIABLE) && (remoteFbFlags.load() & GW_CONN_U_RELIABLE);
}

bool FallbackConnectionContext::requiresKeepAlive() const {
  return (relayFlags.load() & GW_CONN_U_KEEPALIVE) || (remoteFbFlags.load() & GW_CONN_U_KEEPALIVE) ||
         !microTcpFallback.load();
}

}  // namespace trelk

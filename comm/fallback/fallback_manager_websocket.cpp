#include "comm/fallback/fallback_manager_websocket.h"

#include "comm/fallback/fallback_connection_websocket.h"
#include "comm/websocket/client/websocket_client_connection.h"

namespace trelk {

FallbackManagerWebsocket::Ptr FallbackManagerWebsocket::create() {
  return std::make_shared<FallbackManagerWebsocket>();
}

FallbackManagerWebsocket::FallbackManagerWebsocket() : manager_(WebsocketClientManager::create()) {}

FallbackManagerWebsocket::~FallbackManagerWebsocket() { stop(); }

FallbackConnectionPtr FallbackManagerWebsocket::createConnection(
    FallbackConnectionContext::Ptr context) {
  if (!manager_ || !context) return FallbackConnectionPtr();
  boost::shared_ptr<WebsocketClientConnection> websocket =
      manager_->createConnection(context->websocketUrl);
  if (!websocket) return FallbackConnectionPtr();
  return FallbackConnectionWebsocket::create(context, websocket);
}

void FallbackManagerWebsocket::stop() {
  if (!manager_) return;
  manager_->stop();
  manager_->cleanup();
}

}  // namespace trelk

#include "comm/fallback/fallback_manager.h"

#include "base/log.h"
#include "comm/fallback/fallback_connection_tcp.h"

TRELK_LOG_REGISTER(FALLBACK)

namespace trelk {

FallbackManager::FallbackManager(const std::string& name, size_t threads)
    : name_(name),
      io_(std::make_shared<TrelkIoService>(name + "_FB")),
      manager_(FallbackConnectionManager::create()),
      websocket_(FallbackManagerWebsocket::create()) {
  TLOG_DEBUG << "Starting FallbackManager " << name_;
  io_->start(threads);
  (void)websocket_->init();
}

FallbackManager::~FallbackManager() {
  websocket_->stop();
  manager_->close_all();
  io_->stop();
}

FallbackConnectionPtr FallbackManager::createFallbackConnectionTCP(
    FallbackConnectionContext::Ptr context) {
  const boost::asio::ip::tcp::endpoint unset(boost::asio::ip::address_v4::any(), 0);
  if (!context || context->tcpEndpoint == unset) return FallbackConnectionPtr();
  return FallbackConnectionTCP::create(io_, context, manager_);
}

FallbackConnectionPtr FallbackManager::createFallbackConnectionWebsocket(
    FallbackConnectionContext::Ptr context) {
  return websocket_->createConnection(context);
}

void FallbackManager::stop() {
  websocket_->stop();
  manager_->close_all();
  io_->stop();
}

}  // namespace trelk

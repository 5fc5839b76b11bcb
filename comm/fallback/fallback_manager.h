#pragma once
// The relay machinery of one client peer: an io service of its own (named after the peer with
// "_FB" appended) on which every TCP relay socket completes, the connection manager that holds
// the live TCP relays, and the websocket relay factory. Running from the end of its constructor;
// stop() and the destructor close every relay and join the io service's workers.
#include <cstddef>
#include <memory>
#include <string>
#include <boost/shared_ptr.hpp>
#include "comm/fallback/fallback_connection_context.h"
#include "comm/fallback/fallback_connection_manager.h"
#include "comm/fallback/fallback_manager_websocket.h"
#include "comm/framing/fallback_connection.h"
#include "util/trelk_io_service.h"

namespace trelk {

class FallbackManager {
 public:
  FallbackManager(const std::string& name, size_t threads);
  // stop(), then the members go.
  virtual ~FallbackManager();
  FallbackManager(const FallbackManager&) = delete;
  FallbackManager& operator=(const FallbackManager&) = delete;

  // A TCP relay on this manager's io service, registered and held by the connection manager, not
  // connected yet; empty when the context's TCP endpoint is unset (0.0.0.0 port 0).
  FallbackConnectionPtr createFallbackConnectionTCP(FallbackConnectionContext::Ptr context);
  // A websocket relay to the context's URL, not connected yet; empty when no websocket was made.
  FallbackConnectionPtr createFallbackConnectionWebsocket(FallbackConnectionContext::Ptr context);
  // Closes every websocket relay and every TCP relay, then lets the io service finish and joins
  // its workers.
  virtual void stop();

  const std::string& name() const { return name_; }
  std::shared_ptr<TrelkIoService> ioService() const { return io_; }
  FallbackConnectionManager::Ptr connectionManager() const { return manager_; }

 private:
  std::string name_;
  std::shared_ptr<TrelkIoService> io_;
  FallbackConnectionManager::Ptr manager_;
  FallbackManagerWebsocket::Ptr websocket_;
};

}  // namespace trelk

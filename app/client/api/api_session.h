#pragma once
// One session of the client API: the engine session, the RPC manager made for it and its URL
// request handler. Shared by the calls running on it; the engine session lives as long as the
// last of them.
#include <memory>

#include "app/client/impl/request_handler/abstract_request_handler_impl.h"
#include "app/client/impl/utrelk/rpc_manager.h"

namespace trelk {

class SessionInterface;

class ApiSession {
 public:
  // `session` must be set.
  explicit ApiSession(std::shared_ptr<SessionInterface> session);
  ApiSession(const ApiSession&) = delete;
  ApiSession& operator=(const ApiSession&) = delete;

  SessionInterface& session() const { return *session_; }
  RpcManager& rpcManager() { return rpc_; }
  AbstractRequestHandlerImpl& requestHandler() { return handler_; }

 private:
  const std::shared_ptr<SessionInterface> session_;
  RpcManager rpc_;
  AbstractRequestHandlerImpl handler_;
};

}  // namespace trelk

#pragma once
// The factory of websocket relay connections, over one websocket client of its own. stop() (and
// the destructor) close every websocket it made, which ends those relays.
#include <memory>
#include <boost/shared_ptr.hpp>
#include "comm/fallback/fallback_connection_context.h"
#include "comm/framing/fallback_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"

namespace trelk {

class FallbackManagerWebsocket {
 public:
  typedef std::shared_ptr<FallbackManagerWebsocket> Ptr;

  static Ptr create();
  FallbackManagerWebsocket();
  ~FallbackManagerWebsocket();
  FallbackManagerWebsocket(const FallbackManagerWebsocket&) = delete;
  FallbackManagerWebsocket& operator=(const FallbackManagerWebsocket&) = delete;

  bool init() { return true; }
  // A relay over a new websocket to the context's URL, not connected yet; empty when the
  // websocket client gives no connection (refused URL, stopped, or no client at all).
  FallbackConnectionPtr createConnection(FallbackConnectionContext::Ptr context);
  // Stops the websocket client: its connections close with 1001.
  void stop();

 private:
  // Empty when the websocket client could not start.
  boost::shared_ptr<WebsocketClientManager> manager_;
};

}  // namespace trelk

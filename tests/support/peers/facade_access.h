#pragma once
// Test access to what the client API does not hand out: the framing of the connection a session
// keeps cached for a host (the API has no stream calls) and the name of its client peer.
// Header-only; valid while the facade runs and the session is open.
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/api/api_session.h"
#include "app/client/api/core/session_interface.h"
#include "app/client/api/trelk_client_facade.h"
#include "app/client/api/trelk_client_facade_impl.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "app/clientpeer/client_peer.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "util/trelk_singleton.h"

namespace trelk {
namespace test {

class FacadeAccess {
 public:
  // The framing of the session's cached connection to `host`; empty when there is none.
  static std::shared_ptr<Framing> framing(TrelkClientFacade::Handle handle, const std::string& host) {
    std::shared_ptr<ApiSession> session = apiSession(handle);
    if (!session) return nullptr;
    std::shared_ptr<UTrelkConnectionManager> cache = session->session().utrelkConnectionManager();
    std::shared_ptr<UTrelkConnectionWrapperInterface> cached = cache ? cache->getConnection(host) : nullptr;
    if (!cached) return nullptr;
    auto adapter = boost::dynamic_pointer_cast<FramingConnectionAdapter>(cached->getConnection());
    return adapter ? adapter->framing() : nullptr;
  }

  // The name of the session's client peer ("clientpeer-N"); empty when it has none.
  static std::string clientPeerName(TrelkClientFacade::Handle handle) {
    std::shared_ptr<ApiSession> session = apiSession(handle);
    boost::shared_ptr<ClientPeer> peer = session ? session->session().getClientPeer() : nullptr;
    return peer ? peer->getName() : std::string();
  }

 private:
  static std::shared_ptr<ApiSession> apiSession(TrelkClientFacade::Handle handle) {
    TrelkClientFacadeImpl* impl = Singleton<TrelkClientFacadeImpl>::accessInstance(false);
    return impl ? impl->session(handle) : nullptr;
  }
};

}  // namespace test
}  // namespace trelk

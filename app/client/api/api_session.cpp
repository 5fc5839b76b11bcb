/*
 * Builds one session's helpers from session_, which must be declared first.
 */
#include "app/client/api/api_session.h"

#include <utility>

namespace trelk {

ApiSession::ApiSession(std::shared_ptr<SessionInterface> session)
    : session_(std::move(session)), rpc_(session_), handler_(session_) {}

}  // namespace trelk

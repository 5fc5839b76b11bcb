#pragma once
// One websocket connection, named here so that websocket endpoints can refer to it. The runtime
// base only holds it weakly and compares identities.
namespace trelk {
class WebsocketConnection;
}  // namespace trelk

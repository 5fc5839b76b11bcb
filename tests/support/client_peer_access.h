#pragma once
// Reaches into a client peer for tests: the basestation authentication entries, which only the
// flat interface sets.
#include <map>
#include <string>

#include "app/clientpeer/client_peer.h"

namespace trelk {
namespace test {

class ClientPeerAccess {
 public:
  static std::multimap<std::string, std::string>& basestationAuth(ClientPeer& peer) { return peer.basestationAuth_; }
};

}  // namespace test
}  // namespace trelk

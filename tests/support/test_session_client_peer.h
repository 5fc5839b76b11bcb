#pragma once
// The test session's client-peer part: hooks that make a login start a real, running client
// peer from a profile of test certificates, a logout stop it, and an abort reach it. Only suites
// that link the peer layer include this; the session itself stays free of it.
//
//     auto session = std::make_shared<TestSession>();
//     session->setClientPeerHooks(clientPeerHooks(profile));
//     int event = 0;
//     ASSERT_TRUE(session->login("user", "", event, false, nullptr, 0));
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/clientpeer/client_peer.h"
#include "crypto/certificate.h"
#include "support/test_session.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {

struct ClientPeerProfile {
  // The client's certificate with its private key.
  std::shared_ptr<Certificate> certificate;
  // The roots the peer checks basestation certificates against.
  std::vector<std::shared_ptr<Certificate>> roots;
  ClientPeerSettings settings;
  // Null: the engine's own.
  std::shared_ptr<ClientPeerFactory> factory;
};

inline TestSession::ClientPeerHooks clientPeerHooks(ClientPeerProfile profile) {
  TestSession::ClientPeerHooks hooks;
  hooks.start = [profile](int& event) -> boost::shared_ptr<ClientPeer> {
    static std::atomic<int> counter{0};
    const std::string name = "clientpeer-" + std::to_string(++counter);
    boost::shared_ptr<ClientPeer> peer =
        ClientPeer::create(name, nullptr, nullptr, 0, profile.settings, profile.factory, nullptr);
    for (const std::shared_ptr<Certificate>& root : profile.roots) {
      std::shared_ptr<Certificate> copy = root;
      if (!peer->getRootStore().insert(copy)) {
        event = Event::CONFIGURATION_ERROR;
        return nullptr;
      }
    }
    if (!peer->setCertificate(profile.certificate)) {
      event = Event::CONFIGURATION_ERROR;
      return nullptr;
    }
    int err = 0;
    if (!peer->initialise(err) || !peer->run()) {
      event = err != 0 ? err : Event::CONFIGURATION_ERROR;
      peer->stop(false);
      peer->waitUntilStopped();
      return nullptr;
    }
    return peer;
  };
  hooks.stop = [](const boost::shared_ptr<ClientPeer>& peer) {
    peer->stop(false);
    peer->waitUntilStopped();
  };
  hooks.abort = [](const boost::shared_ptr<ClientPeer>& peer, uint32_t connectId) { peer->abortConnection(connectId); };
  return hooks;
}

}  // namespace test
}  // namespace trelk

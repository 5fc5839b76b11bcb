#pragma once
// The application of one logged-in client session, inside which every connect to a device runs.
// It owns the transports the connect actors share (a UDP channel and a websocket client channel,
// both reading through ClientPeerFacadeMessageFactory), the relay machinery, the websocket
// client manager of the handshake, the root actor that turns a blocking connect into a connect
// actor, the statistics actor, the pre-shared LAN keys per device, and optionally an HTTP server
// with six diagnostic JSON pages on the loopback interface (unauthenticated: loopback only).
//
// Life: create → PeerApplication::setCertificate → initialise → run → stop(false) →
// waitUntilStopped → the last pointer goes (the deleter stops once more and deletes).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "app/clientpeer/client_peer_connect_data.h"
#include "app/clientpeer/client_peer_factory.h"
#include "comm/fallback/fallback_manager.h"
#include "comm/local_connection/local_connection_types.h"
#include "framework/net/peer_application.h"
#include "util/clock.h"
#include "util/loopback_http_server.h"

class ClientPeerRootAutomata;

namespace trelk {
class WSChannelClient;
class WebsocketClientManager;
namespace test {
class ClientPeerAccess;
}
}  // namespace trelk

// What a client peer takes from the configuration, once, when it is made.
struct ClientPeerSettings {
  // Actor worker threads (`clientPeerWorkers`).
  int workers = 8;
  // The diagnostic pages' port when the login names none (`clientWebServicePort`; 0 off).
  int webPort = 0;
  // The connect-base actor's own limit (`maxConnectTimeCP`).
  int maxConnectTimeMs = 20000;
  // The handshake's protocol version (`protocolInitiatorVersion`; 0 proposes 2, and is the
  // version byte of an unencrypted LAN connection).
  uint8_t protocolInitiatorVersion = 0;
  // The handshake request schedule (`maxRetransSP`, `timeoutCP`).
  unsigned maxRetransSP = 6;
  unsigned timeoutCP = 500;
  // How long a caller of connectTo waits for a verdict.
  std::chrono::milliseconds callerWait{30000};

  static ClientPeerSettings fromConfiguration();
};

class ClientPeer : public trelk::PeerApplication, public boost::enable_shared_from_this<ClientPeer> {
 public:
  typedef trelk::ConnectionData::connect_t connect_t;

  // `callbackReceiver` may be null and is not owned; `webPort` 0 takes the configured port.
  // Settings from the configuration and the engine's own factory.
  static boost::shared_ptr<ClientPeer> create(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
                                              const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver,
                                              int webPort);
  // The same with the settings, the factory (null: the engine's own) and the clock (null: the
  // real clock) given: the callers' wait and the timer channel's delays run on it.
  static boost::shared_ptr<ClientPeer> create(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
                                              const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver,
                                              int webPort, const ClientPeerSettings& settings,
                                              std::shared_ptr<ClientPeerFactory> factory,
                                              std::shared_ptr<trelk::Clock> clock);
  // stop(true), then delete: the deleter of the pointers create hands out.
  static void deleter(ClientPeer* clientPeer);
  void selfDestruct();

  // Blocks until the connect's verdict (at most the caller wait); FAILURE when not running.
  connect_t connectTo(const std::string& deviceName, trelk::ClientPeerConnectData& data);
  // Ends the pending connect of that id; returns at once.
  void abortConnection(uint32_t connectId);

  // The key stored for exactly that name (no case folding); empty when none.
  boost::optional<trelk::LocalConnectionPsk> getSharedKey(const std::string& deviceName) const;
  // Inserts or replaces the key of the name.
  void setSharedKey(const std::string& deviceName, const trelk::LocalConnectionPsk& psk);
  // The same from 16 bytes of key id and 16 bytes of key; false, and nothing stored, when a
  // pointer is null.
  bool setSharedKey(const std::string& deviceName, const char* keyId, const char* key);

  // Every call: the handshake's websocket manager, the relays, then the application (first call
  // only: that closes every actor, so waiting callers return FAILURE).
  void stop(bool internal) override;

  // The diagnostic page handlers: `what` 0 threads, 1 io services, 2 queues, 3 actors, 4 relays;
  // anything else null.
  void clientDump(const trelk::LoopbackHttpServer::Request& request, trelk::LoopbackHttpServer::Response& response,
                  int what);
  void clientStats(const trelk::LoopbackHttpServer::Request& request, trelk::LoopbackHttpServer::Response& response);

  const ClientPeerSettings& settings() const { return settings_; }
  ClientPeerFactory& factory() const { return *factory_; }
  trelk::Clock& clock() const { return *clock_; }
  trelk::FallbackManager& fallbackManager() { return fallbackManager_; }
  const boost::shared_ptr<trelk::WebsocketClientManager>& websocketClientManager() const {
    return websocketClientManager_;
  }
  const boost::shared_ptr<trelk::WSChannelClient>& wsChannel() const { return wsChannel_; }
  const boost::shared_ptr<ClientPeerRootAutomata>& rootAutomata() const { return rootAutomata_; }
  // The basestation authentication entries the handshake sends inside its encrypted part.
  const std::multimap<std::string, std::string>& basestationAuth() const { return basestationAuth_; }
  // The diagnostic server's port; 0 when it is off.
  uint16_t webPort() const { return httpServer_ ? httpServer_->port() : 0; }

 protected:
  bool initRootAutomata(int& err) override;
  bool initChannels(int& err) override;
  bool initPost(int& err) override;

 private:
  friend class trelk::test::ClientPeerAccess;

  ClientPeer(const std::string& name, trelk::CallbackReceiver* callbackReceiver,
             const boost::shared_ptr<trelk::ControllerResolver>& controllerResolver, int webPort,
             const ClientPeerSettings& settings, std::shared_ptr<ClientPeerFactory> factory,
             std::shared_ptr<trelk::Clock> clock);
  ~ClientPeer() override;
  void startWebServer(int port);

  const ClientPeerSettings settings_;
  const std::shared_ptr<ClientPeerFactory> factory_;
  const std::shared_ptr<trelk::Clock> clock_;
  trelk::FallbackManager fallbackManager_;
  boost::shared_ptr<ClientPeerRootAutomata> rootAutomata_;
  boost::shared_ptr<trelk::WSChannelClient> wsChannel_;
  boost::shared_ptr<trelk::WebsocketClientManager> websocketClientManager_;
  // API threads set keys, connecting threads read them.
  mutable std::mutex pskMutex_;
  std::map<std::string, trelk::LocalConnectionPsk> pskMap_;
  std::multimap<std::string, std::string> basestationAuth_;
  // The list the diagnostic pages dump; set once initialisation has made it.
  mutable std::mutex dumpMutex_;
  boost::weak_ptr<AutomataList> dumpList_;
  std::shared_ptr<trelk::LoopbackHttpServer> httpServer_;
};

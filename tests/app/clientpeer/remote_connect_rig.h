#pragma once
// The remote connect actor against the loopback basestation, inside a network namespace whose
// hosts file names the devices: certificates of a test CA, a client peer whose remote attempt is
// the engine's own actor, a recorder at ('n', id, 0) for the actor's report, and the basestation
// options most tests start from.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/clientpeer/client_peer_connect_automata.h"
#include "app/clientpeer/client_peer_connect_base_automata.h"
#include "app/clientpeer/client_peer_messages.h"
#include "app/clientpeer/tsi_generator.h"
#include "client_peer_rig.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "crypto/certificate.h"
#include "crypto/crypto_context.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "support/peers/loopback_basestation.h"
#include "support/peers/loopback_device.h"
#include "support/test_ca.h"
#include "support/test_certs.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_server_process.h"

namespace trelk::test {

inline const char* const kDevice = "device.example.test";
constexpr uint16_t kPortA = 5566;
constexpr uint16_t kPortB = 5567;
constexpr uint16_t kWebsocketPort = 8080;

inline boost::asio::ip::udp::endpoint udpAt(const char* address, uint16_t port) {
  return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), port);
}

// The device names of the tests and where they live; one address-configured IPv4 address.
inline NetworkNamespaceOptions remoteNamespace() {
  NetworkNamespaceOptions options;
  options.veths.push_back({"rc0", "198.18.0.2/24", "rc1", "", true});
  options.hosts.push_back({kDevice, {"127.0.0.1", "127.0.0.1", "127.0.0.2"}});
  options.hosts.push_back({"a.example.test", {"127.0.0.2"}});
  options.hosts.push_back({"evilexample.test", {"127.0.0.2"}});
  return options;
}

// A UDP socket on the STUN port of 127.0.0.5 that takes whatever comes and never answers.
struct SilentStun {
  SilentStun() : socket(io, udpAt("127.0.0.5", 3478)) {}
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket;
};

// One CA for the client peer's roots, one it does not know; keys made once per process.
struct RemoteCerts {
  RemoteCerts() : clientKey(makeRsaKey(1024)), serverKey(makeRsaKey(1024)), foreign("Foreign Root") {}

  static std::shared_ptr<Certificate> withKey(X509Ptr x509, EVP_PKEY* key) {
    if (key != nullptr) EVP_PKEY_up_ref(key);
    return std::make_shared<Certificate>(std::move(x509), EVPPkeyPtr(key), Certificate::TYPE_X509);
  }
  std::shared_ptr<Certificate> client() const {
    return withKey(X509Ptr(ca.issue({"client", "client@example.test", {}}, clientKey.get())), clientKey.get());
  }
  // A basestation certificate with that common name, issued by the known CA or the foreign one.
  std::shared_ptr<Certificate> server(const std::string& commonName, bool byForeign = false) const {
    VerifyingCa& issuer = byForeign ? foreign : ca;
    return withKey(issuer.issue({commonName, "", {}}, serverKey.get()), serverKey.get());
  }
  std::shared_ptr<Certificate> root() const {
    X509_up_ref(ca.cert());
    return withKey(X509Ptr(ca.cert()), nullptr);
  }

  // Issuing moves a CA's serial on.
  mutable VerifyingCa ca;
  EVPPkeyPtr clientKey;
  EVPPkeyPtr serverKey;
  mutable VerifyingCa foreign;
};

inline const RemoteCerts& remoteCerts() {
  static const RemoteCerts certs;
  return certs;
}

inline PeerCapability bits(std::initializer_list<unsigned> set) {
  uint32_t value = 0;
  for (unsigned b : set) value |= 1u << b;
  PeerCapability c;
  c.set(0, value, 0xFFF);
  return c;
}

// The connect-base actor's place: keeps every report of the remote actor with its time.
class ReportRecorder : public Automata {
 public:
  ReportRecorder(Application* application, uint32_t connectId)
      : Automata(application, AutomataId(clientpeer_actor::CONNECT_BASE, connectId, 0)) {
    setPersistent(true);
  }

  void event(const boost::shared_ptr<Message>& message) override {
    if (const auto report = boost::dynamic_pointer_cast<CpRemoteConnectEnded>(message)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(report);
        times_.push_back(std::chrono::steady_clock::now());
      }
      changed_.notify_all();
    }
  }

  boost::shared_ptr<CpRemoteConnectEnded> wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !reports_.empty(); })) return nullptr;
    return reports_.front();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  std::chrono::steady_clock::time_point firstAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<boost::shared_ptr<CpRemoteConnectEnded>> reports_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// The engine's remote attempt beside the fixture's LAN search stub.
class EngineRemoteFactory : public TestClientPeerFactory {
 public:
  bool startRemoteConnect(ClientPeer& peer, const RemoteConnectStart& start) override {
    {
      std::lock_guard<std::mutex> lock(records->mutex);
      records->starts.push_back(start);
    }
    records->changed.notify_all();
    return makeStandardClientPeerFactory()->startRemoteConnect(peer, start);
  }
};

class RemoteConnectFixture : public ClientPeerFixture {
 protected:
  RemoteConnectFixture() {
    factory = std::make_shared<EngineRemoteFactory>();
    factory->discovery.completeOnAbort(false);
    ConfigurationAccess::resetToDefaults();
  }
  ~RemoteConnectFixture() override {
    stopPeer();
    ConfigurationAccess::resetToDefaults();
  }

  // The body in the test namespace, with the silent STUN server of 127.0.0.5.
  template <typename Body>
  void inNamespace(Body body) {
    runInNetworkNamespace(remoteNamespace(), [body] {
      SilentStun stun;
      body();
    });
  }

  // The body in the test namespace with stund on 127.0.0.1, both STUN keys naming it.
  template <typename Body>
  void withStund(Body body) {
    if (::access(stun::test::stundKind().binary, X_OK) != 0) GTEST_SKIP() << "stund missing: install stun-server";
    runInNetworkNamespace(remoteNamespace(), [this, body] {
      stun::test::AnalysisScope scope("127.0.0.1");
      TempDir dir;
      stun::test::ServerProcess server;
      stun::test::ServerAddresses where;
      where.port = 3478;
      where.otherPort = 3479;
      ASSERT_TRUE(server.start(stun::test::stundKind().args(where, dir.str()), (dir / "server.log").string()));
      stun::test::TestUdp probe("0.0.0.0");
      ASSERT_TRUE(stun::test::waitStunReady(server, where, probe)) << "stund did not come up";
      body();
      stopPeer();
      server.stop();
    });
  }

  // A running client peer with the client certificate and the test CA among its roots.
  void startRemotePeer(ClientPeerSettings settings = testSettings(), std::shared_ptr<trelk::Clock> clock = nullptr) {
    peer = ClientPeer::create("clientpeer-remote", nullptr, nullptr, 0, settings, factory, std::move(clock));
    std::shared_ptr<Certificate> root = remoteCerts().root();
    ASSERT_TRUE(peer->getRootStore().insert(root));
    ASSERT_TRUE(peer->setCertificate(remoteCerts().client()));
    int err = 0;
    ASSERT_TRUE(peer->initialise(err)) << err;
    ASSERT_TRUE(peer->run());
  }

  static void setKey(int key, const std::string& value) {
    ASSERT_TRUE(ConfigurationAccess::impl().item(key).setFromString(value)) << value;
  }

  // Settings of a remote attempt: both basestation ports, the websocket on its test port, a
  // STUN server where nothing answers.
  static RemoteConnectSettings remoteSettings() {
    RemoteConnectSettings s;
    s.udpPorts = {kPortA, kPortB};
    s.websocketPort = kWebsocketPort;
    s.stunServer = "127.0.0.5";
    return s;
  }

  // Basestation options: the certificate named after the device, every listener answering.
  static LoopbackBasestation::Options basestation(const std::string& commonName = kDevice) {
    LoopbackBasestation::Options o;
    o.certificate = remoteCerts().server(commonName);
    o.udp = {{udpAt("127.0.0.1", kPortA)}, {udpAt("127.0.0.1", kPortB)}, {udpAt("127.0.0.2", kPortA)},
             {udpAt("127.0.0.2", kPortB)}};
    o.websocketPort = kWebsocketPort;
    o.firstCapability = bits({0, 1, 3});
    o.connectCapability = bits({0, 1, 3});
    o.dataCode = CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256;
    return o;
  }

  // A connect through the basestation on kPortA alone, its STUN server named by address.
  static void basestationRoadOnly() {
    setKey(configkey::controllerUDPPorts, std::to_string(kPortA));
    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, "127.0.0.1");
    setKey(configkey::disableReachabilityProbe, "1");
  }

  // Basestation options answering with `device` behind them, which keys the data phase.
  static LoopbackBasestation::Options basestationFor(LoopbackDevice& device) {
    LoopbackBasestation::Options options = basestation();
    options.firstCapability = bits({0, 1, 3, 4, 5});
    options.connectCapability = options.firstCapability;
    options.deviceIpx = device.ipx();
    options.connected = device.connectedHandler();
    return options;
  }

  // The connect-base actor's remote status once it is no longer pending; 1 when it stayed so.
  int remoteStatusOnceKnown(uint32_t connectId, int ms = 10000) {
    const auto id = AutomataId(clientpeer_actor::CONNECT_BASE, connectId, 0);
    int status = 1;
    (void)waitUntil(
        [&] {
          const auto actor =
              boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(peer->getAutomataList()->findAutomata(id));
          if (!actor) return false;
          boost::lock_guard<boost::recursive_mutex> lock(actor->mutex());
          status = actor->remoteStatus();
          return status != 1;
        },
        ms);
    return status;
  }

  static int stateOf(ClientPeerConnectAutomata& actor) {
    boost::lock_guard<boost::recursive_mutex> lock(actor.mutex());
    return actor.state();
  }

  struct Attempt {
    uint32_t connectId = 0;
    boost::shared_ptr<ReportRecorder> recorder;
    boost::shared_ptr<ClientPeerConnectAutomata> actor;
    std::chrono::steady_clock::time_point started;
  };

  // One remote actor with the schedule `intervalMs` × `maxRetransmissions` and a recorder in the
  // connect-base actor's place, started.
  Attempt startAttempt(const std::string& device, const RemoteConnectSettings& settings, unsigned intervalMs = 100,
                       unsigned maxRetransmissions = 6, PeerCapability::p2pEncryption_t wish = 0) {
    Attempt a;
    a.connectId = TSIgenerator::instance().nextPeer();
    a.recorder = boost::make_shared<ReportRecorder>(peer.get(), a.connectId);
    EXPECT_TRUE(peer->addAutomata(a.recorder));
    a.actor = ClientPeerConnectAutomata::create(peer.get(), device, a.connectId, remoteCerts().client(), 2, settings);
    FacadeContextCP_SP& context = *a.actor->context();
    context.maxCount = maxRetransmissions;
    context.initialInterval = intervalMs;
    (void)context.resetRetransmit();
    context.p2pEncryption = wish;
    EXPECT_TRUE(peer->addAutomata(a.actor));
    a.started = std::chrono::steady_clock::now();
    a.actor->startConnect();
    return a;
  }
};

// Milliseconds from `from` to `to`.
inline long msBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace trelk::test

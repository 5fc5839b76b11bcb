// Covers app/common/connection/framing_connection_adapter_factory_impl.cpp: connects through a
// real client peer of the test session to the loopback basestation and device, inside a network
// namespace, with the reachability probe against socat and the aborts of pending requests.
#include "app/common/connection/connection_factory.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "app/clientpeer/remote_connect_rig.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "app/common/connection/framing_connection_adapter_factory_impl.h"
#include "app/common/connection/pending_connection_request.h"
#include "comm/framing/framing.h"
#include "support/capture_log.h"
#include "support/manual_clock.h"
#include "support/peers/loopback_device.h"
#include "support/relay_gateway.h"
#include "support/server_process.h"
#include "support/test_session_client_peer.h"
#include "util/topic/trelk_topic_service.h"
#include "util/trelk_error.h"
#include "util/trelk_events.h"
#include "util/trelk_io_service.h"

namespace trelk::test {
namespace {

// The LAN search finds nothing at once, so a connect's verdict is the remote attempt's.
class NoLanFactory : public EngineRemoteFactory {
 public:
  struct NoSearch : LocalDiscoverySearch {
    void abort() override {}
  };
  LocalDiscoverySearch::starter_t discoveryStarter() override {
    return [](const std::string&, uint16_t, LocalDiscoverySearch::callback_t callback) {
      boost::asio::post(TrelkIoServiceSingleton::instance(),
                        [callback] { callback(trelkError(TrelkErrc::kDeviceNotFound), LocalDiscoveredPeer()); });
      return std::make_unique<NoSearch>();
    };
  }
};

// Subscribed to the factory's topic while it lives.
class TopicRecorder : public ITrelkTopicListener {
 public:
  static boost::shared_ptr<TopicRecorder> subscribed() {
    auto r = boost::make_shared<TopicRecorder>();
    TrelkTopicService::accessInstance(false)->subscribe(
        FramingConnectionAdapterFactoryImpl::kConnectedTopic, r);
    return r;
  }
  void unsubscribe() {
    TrelkTopicService::accessInstance(false)->unsubscribe(
        FramingConnectionAdapterFactoryImpl::kConnectedTopic,
        boost::static_pointer_cast<ITrelkTopicListener>(shared_from_this()));
  }
  void receiveNotification(const std::string& topic, const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(topic + ":" + message);
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// True when a TCP connect to the port succeeds (the probe server is up).
bool tcpPortOpen(const char* address, uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port), ec);
  return !ec;
}

// A device with the device stack behind its basestation: reached only through the pairing
// gateway when one is given, else directly over the rendezvous on its own UDP socket.
struct ServedDevice {
  ServedDevice(RelayGateway* gateway, LoopbackBasestation::Options options)
      : device(deviceOptions(gateway)) {
    EXPECT_TRUE(device.start());
    options.firstCapability = gateway ? bits({0, 1, 3, 5, 10}) : bits({0, 1, 3, 4, 5});
    options.connectCapability = options.firstCapability;
    options.deviceIpx = device.ipx();
    options.connected = device.connectedHandler();
    if (gateway) options.gateway = gateway->endpoint();
    station = std::make_unique<LoopbackBasestation>(options);
    EXPECT_TRUE(station->start());
  }
  static LoopbackDevice::Options deviceOptions(RelayGateway* gateway) {
    LoopbackDevice::Options d;
    if (gateway) {
      d.direct = false;
      d.gateway = gateway->endpoint();
    }
    return d;
  }
  static RelayGateway::Options pairing() {
    RelayGateway::Options p;
    p.mode = RelayGateway::DataMode::Pair;
    return p;
  }

  LoopbackDevice device;
  std::unique_ptr<LoopbackBasestation> station;
};

// One createConnectionToHost on a thread of its own.
struct AsyncCreate {
  AsyncCreate(ConnectionFactory& factory, const std::string& host)
      : done(std::async(std::launch::async, [this, &factory, host] {
          const bool ok = factory.createConnectionToHost(connection, host, error);
          at = std::chrono::steady_clock::now();
          return ok;
        })) {}
  bool finished(int ms) {
    return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }

  boost::shared_ptr<AbstractConnection> connection;
  int error = 0;
  std::chrono::steady_clock::time_point at;
  std::future<bool> done;
};

class ConnectionFactoryTest : public RemoteConnectFixture {
 protected:
  ConnectionFactoryTest() {
    factory = std::make_shared<NoLanFactory>();
    Log::enableString("connection.trace", __FILE__, __LINE__);
    Log::enableString("default.debug", __FILE__, __LINE__);
  }
  ~ConnectionFactoryTest() override {
    session.reset();
    ConfigurationAccess::resetToDefaults();
    // What went wrong, for a failure seen only on a loaded machine.
    if (HasFailure()) {
      for (const CaptureLog::Line& line : log->lines()) {
        if (line.level <= LogMask::WARN) std::cerr << line.stamp << " " << line.text << "\n";
      }
    }
  }

  // One basestation port, no websocket, the silent STUN server, the probe off unless a test
  // turns it on.
  void configure() {
    setKey(configkey::controllerUDPPorts, std::to_string(kPortA));
    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, "127.0.0.5");
    setKey(configkey::disableReachabilityProbe, "1");
  }
  static void portalAt(const std::string& host, uint16_t port) {
    ASSERT_TRUE(ConfigurationAccess::impl().item(configkey::urlPortalHost).setFromString(host));
    setKey(configkey::probeServicePort, std::to_string(port));
    setKey(configkey::disableReachabilityProbe, "0");
  }

  // The session with its client-peer part, logged in or not.
  void makeSession(bool logIn) {
    session = std::make_shared<TestSession>();
    ClientPeerProfile profile;
    profile.certificate = remoteCerts().client();
    profile.roots = {remoteCerts().root()};
    profile.settings = testSettings();
    profile.factory = factory;
    session->setClientPeerHooks(clientPeerHooks(profile));
    int event = 0;
    if (logIn) {
      ASSERT_TRUE(session->login("client@example.test", "", event, false, nullptr, 0)) << event;
    }
    connections = std::make_unique<FramingConnectionAdapterFactory>(session);
  }

  static size_t handshakeRequests(const LoopbackBasestation& bs) { return bs.received().size(); }

  // Connects to the served device: the connection is named, announced once and logged, and its
  // framing carries a request to the device and its answer back.
  void expectConnectedAndAnnounced(ServedDevice& peer) {
    auto topics = TopicRecorder::subscribed();
    makeSession(true);
    {
      boost::shared_ptr<AbstractConnection> out;
      int error = -7;
      ASSERT_TRUE(connections->createConnectionToHost(out, kDevice, error));
      EXPECT_EQ(-7, error);  // written only on failure
      ASSERT_TRUE(out);
      EXPECT_EQ("(self)->TrelkServer", out->getName());
      EXPECT_TRUE(out->isOtherPeerMicroDevice());
      EXPECT_EQ(0u, connections->impl().pendingCount());
      EXPECT_TRUE(log->waitFor(std::string("Connected to trelk host ") + kDevice + ": "));
      EXPECT_TRUE(log->waitFor("CONNECTED ((self)->TrelkServer)"));
      ASSERT_TRUE(waitUntil([&] { return !topics->received().empty(); }, 5000));
      EXPECT_EQ((std::vector<std::string>{std::string("topicConnectedToRemote:") + kDevice}),
                topics->received());

      auto adapter = boost::dynamic_pointer_cast<FramingConnectionAdapter>(out);
      ASSERT_TRUE(adapter);
      const std::string request = "switch the lamp on";
      std::vector<uint8_t> buffer(4096);
      std::copy(request.begin(), request.end(), buffer.begin());
      size_t received = 0;
      ASSERT_EQ(Framing::SUCCESS,
                adapter->framing()->sendRecv(buffer.data(), buffer.size(), request.size(), received,
                                             5000, 500));
      EXPECT_EQ(
          std::string(request.rbegin(), request.rend()),
          std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received)));
      EXPECT_TRUE(out->close());
    }
    topics->unsubscribe();
    session->logout();
    peer.station->stop();
    EXPECT_EQ(1u, peer.device.answered());
  }

  // The body in the namespace with a logged-in session and a basestation that records every
  // request and answers none, so connects stay pending until aborted.
  template <typename Body>
  void withSilentBasestation(Body body) {
    inNamespace([this, body] {
      configure();
      LoopbackBasestation bs(basestation());
      bs.setAnswering(false);
      ASSERT_TRUE(bs.start());
      makeSession(true);
      body(bs);
      session->logout();
      bs.stop();
    });
  }

  ScopedCaptureLog log;
  std::shared_ptr<TestSession> session;
  std::unique_ptr<FramingConnectionAdapterFactory> connections;
};

TEST_F(ConnectionFactoryTest, WithoutALoginNothingIsTried) {
  inNamespace([this] {
    configure();
    LoopbackBasestation bs(basestation());
    ASSERT_TRUE(bs.start());
    makeSession(false);
    boost::shared_ptr<AbstractConnection> out;
    int error = 0;
    EXPECT_FALSE(connections->createConnectionToHost(out, kDevice, error));
    EXPECT_EQ(Event::NOT_LOGGED_IN, error);
    EXPECT_FALSE(out);
    EXPECT_EQ(0u, connections->impl().pendingCount());
    EXPECT_TRUE(log->waitFor("Tried to establish data connection on a closed Trelk connection"));
    EXPECT_TRUE(log->absent("Trelk connect request to peer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, handshakeRequests(bs));
  });
}

// What the probe server on the portal's port does, and the code a refused connect then reports.
struct ProbeCase {
  const char* name;
  std::vector<std::string> socat;  // empty: nothing listens
  int error;
  const char* probeLine;  // what the probe met before the connect ended
};

class ConnectionFactoryProbeTest : public ConnectionFactoryTest,
                                   public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ConnectionFactoryProbeTest,
       AFailedConnectNamesAMissingInternetAccessOnlyWhenTheProbeFailed) {
  const ProbeCase c = GetParam();
  if (!c.socat.empty() && ::access("/usr/bin/socat", X_OK) != 0)
    GTEST_SKIP() << "socat missing: install socat";
  inNamespace([this, c] {
    configure();
    const uint16_t port = 7400;
    portalAt("127.0.0.1", port);
    ServerProcess server;
    if (!c.socat.empty()) {
      std::vector<std::string> args = {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(port) +
                                                             ",bind=127.0.0.1,reuseaddr,fork"};
      args.insert(args.end(), c.socat.begin(), c.socat.end());
      TempDir dir;
      ASSERT_TRUE(server.start(args, (dir / "socat.log").string()));
      ASSERT_TRUE(waitUntil([&] { return tcpPortOpen("127.0.0.1", port); }, 5000))
          << "socat did not listen";
    }
    auto options = basestation();
    // The refusal comes once the probe has had its time: its verdict is in by then.
    options.firstNotify = 0x8007;
    options.answerDelay = std::chrono::milliseconds(300);
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    makeSession(true);
    boost::shared_ptr<AbstractConnection> out;
    int error = 0;
    EXPECT_FALSE(connections->createConnectionToHost(out, kDevice, error));
    EXPECT_EQ(c.error, error) << Event::name(error);
    EXPECT_FALSE(out);
    EXPECT_TRUE(log->waitFor(std::string("Could not connect to trelk host ") + kDevice + ": " +
                             Event::name(c.error)));
    const std::vector<CaptureLog::Line> lines = log->lines();
    bool probed = false;
    for (const CaptureLog::Line& line : lines) {
      // Logged while the probe still runs: what follows may be its stop.
      if (line.text.find("A connection error occurred when establishing") != std::string::npos)
        break;
      probed = probed || line.text.find(c.probeLine) != std::string::npos;
    }
    EXPECT_TRUE(probed) << c.probeLine;
    session->logout();
    bs.stop();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectionFactoryProbeTest,
    ::testing::Values(ProbeCase{"nothing",
                                {},
                                Event::NO_INTERNET_ACCESS,
                                "Failure probing reachability of 127.0.0.1"},
                      ProbeCase{"byte",
                                {"SYSTEM:printf x"},
                                Event::MICROSERVER_NOT_KNOWN,
                                "Successfully probed reachability of 127.0.0.1"},
                      ProbeCase{"close",
                                {"EXEC:/bin/true"},
                                Event::MICROSERVER_NOT_KNOWN,
                                "Error during read, probably due to shutdown in progress"}),
    [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

TEST_F(ConnectionFactoryTest, ADeviceReachedThroughItsRelayIsAnnouncedAndCarriesRequests) {
  inNamespace([this] {
    configure();
    setKey(configkey::disableDirectConnection, "1");
    RelayGateway gateway(ServedDevice::pairing());
    ServedDevice peer(&gateway, basestation());
    expectConnectedAndAnnounced(peer);
  });
}

TEST_F(ConnectionFactoryTest, ADeviceReachedDirectlyIsAnnouncedAndCarriesRequests) {
  withStund([this] {
    configure();
    setKey(configkey::stunServerDNS, "127.0.0.1");
    ServedDevice peer(nullptr, basestation());
    expectConnectedAndAnnounced(peer);
  });
}

TEST_F(ConnectionFactoryTest, ARelayOnlyPeerWithoutTheDeviceStackFailsWithAConnectionError) {
  inNamespace([this] {
    configure();
    RelayGateway::Options echo;
    echo.mode = RelayGateway::DataMode::Echo;
    RelayGateway gateway(echo);
    auto options = basestation();
    options.firstCapability = bits({0, 1, 10});  // bit 3 cleared: no device stack
    options.connectCapability = options.firstCapability;
    options.gateway = gateway.endpoint();
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    auto topics = TopicRecorder::subscribed();
    makeSession(true);
    boost::shared_ptr<AbstractConnection> out;
    int error = 0;
    EXPECT_FALSE(connections->createConnectionToHost(out, kDevice, error));
    EXPECT_EQ(Event::CONNECTION_ERROR, error);
    EXPECT_FALSE(out);
    EXPECT_TRUE(log->waitFor("only micro devices supported"));
    EXPECT_TRUE(log->waitFor("Could not create Trelk Connection"));
    ASSERT_TRUE(log->flush());
    TrelkTopicService::accessInstance(false)->notify("factory-test-marker", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(topics->received().empty());
    topics->unsubscribe();
    session->logout();
    bs.stop();
  });
}

TEST_F(ConnectionFactoryTest, AnAbortEndsARunningConnect) {
  withSilentBasestation([this](LoopbackBasestation& bs) {
    AsyncCreate create(*connections, kDevice);
    ASSERT_TRUE(factory->records->waitForStarts(1));
    ASSERT_TRUE(
        bs.waitFor([](const auto& received, const auto&) { return !received.empty(); }, 5000));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(connections->abortPendingConnectionRequests());
    ASSERT_TRUE(create.finished(5000));
    EXPECT_FALSE(create.done.get());
    EXPECT_EQ(Event::USER_ABORT, create.error);
    EXPECT_FALSE(create.connection);
    EXPECT_LT(msBetween(asked, create.at), 200);
    EXPECT_EQ(1u, session->abortedConnects().size());
    EXPECT_EQ(0u, connections->impl().pendingCount());
    EXPECT_TRUE(connections->abortPendingConnectionRequests());  // none left
    EXPECT_TRUE(log->waitFor("No pending connection requests to abort"));
  });
}

TEST_F(ConnectionFactoryTest, AnAbortInTheFirstMomentsOfAConnectStillReachesIt) {
  withSilentBasestation([this](LoopbackBasestation&) {
    auto clock = std::make_shared<ManualClock>();
    connections = std::make_unique<FramingConnectionAdapterFactory>(session, clock);
    AsyncCreate create(*connections, kDevice);
    // As soon as the request exists: the connect id may not be there yet.
    ASSERT_TRUE(waitUntil([&] { return connections->impl().pendingCount() == 1; }, 5000));
    auto aborted = std::async(std::launch::async,
                              [&] { return connections->abortPendingConnectionRequests(); });
    const auto ready = [&] {
      return aborted.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    };
    // Each wait of the abort for the id ends once the connect has its id, or after a while when
    // the connect cannot go on (it waits for the abort under way).
    for (int i = 0; i < PendingConnectionRequest::kHandleWaitTries && !ready(); ++i) {
      if (!waitUntil([&] { return clock->waiting() > 0 || ready(); }, 5000) || ready()) break;
      (void)factory->records->waitForStarts(1, 200);
      clock->advance(PendingConnectionRequest::kHandleWaitStep);
    }
    ASSERT_EQ(std::future_status::ready, aborted.wait_for(std::chrono::seconds(5)));
    (void)aborted.get();
    ASSERT_TRUE(create.finished(5000));
    EXPECT_FALSE(create.done.get());
    EXPECT_EQ(Event::USER_ABORT, create.error);
  });
}

TEST_F(ConnectionFactoryTest, AnAbortBeforeTheConnectStartsSendsNothing) {
  withSilentBasestation([this](LoopbackBasestation& bs) {
    // The request was aborted before its connect id could exist.
    auto clock = std::make_shared<ManualClock>();
    auto request = std::make_shared<PendingConnectionRequest>(session, clock);
    auto aborted = std::async(std::launch::async, [&] { return request->abort(); });
    for (int i = 0; i < PendingConnectionRequest::kHandleWaitTries; ++i) {
      ASSERT_TRUE(waitUntil([&] { return clock->waiting() > 0; }, 2000));
      clock->advance(PendingConnectionRequest::kHandleWaitStep);
    }
    // Aborted all the same: the connect, should it begin, ends at once.
    EXPECT_TRUE(aborted.get());
    boost::shared_ptr<AbstractConnection> out;
    int error = 0;
    std::string text;
    EXPECT_FALSE(connections->impl().connectTo(out, kDevice, session->getClientPeer(), "x", request,
                                               error, text));
    EXPECT_EQ(Event::USER_ABORT, error);
    EXPECT_TRUE(log->waitFor("Connection request was aborted while waiting on mutex"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0u, handshakeRequests(bs));
  });
}

TEST_F(ConnectionFactoryTest, DevicesOfTheUnencryptedFleetsAreAskedForWithoutEncryption) {
  withSilentBasestation([this](LoopbackBasestation&) {
    const char* const hosts[] = {kDevice, "lamp.lab.example.net"};
    for (size_t i = 0; i < 2; ++i) {
      AsyncCreate create(*connections, hosts[i]);
      ASSERT_TRUE(factory->records->waitForStarts(i + 1));
      EXPECT_TRUE(connections->abortPendingConnectionRequests());
      ASSERT_TRUE(create.finished(5000));
      EXPECT_FALSE(create.done.get());
    }
    EXPECT_EQ(0u, factory->records->start(0).p2pEncryption);
    EXPECT_EQ(1u, factory->records->start(1).p2pEncryption);
    EXPECT_TRUE(log->waitFor("Potentially disabling crypto on uTrelk GSP connection request"));
    ASSERT_TRUE(log->flush());
    EXPECT_EQ(1u, log->count("Potentially disabling crypto on uTrelk GSP connection request"));
  });
}

TEST_F(ConnectionFactoryTest, TheSessionsClientPeerRunsFromLoginToLogout) {
  inNamespace([this] {
    configure();
    makeSession(true);
    const boost::shared_ptr<ClientPeer> peer = session->getClientPeer();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->getCertificate());
    EXPECT_TRUE(session->abortPendingConnection(42));
    EXPECT_TRUE(session->logout());
    EXPECT_FALSE(session->getClientPeer());
    EXPECT_FALSE(session->abortPendingConnection(43));
    EXPECT_EQ((std::vector<uint32_t>{42, 43}), session->abortedConnects());
    // A stopped peer refuses connects at once.
    ClientPeerConnectData data(nullptr);
    EXPECT_EQ(ConnectionData::FAILURE, data.connectTo(peer, kDevice, 0));

    // A profile whose certificate chains to no root of the peer fails the login.
    auto refused = std::make_shared<TestSession>();
    ClientPeerProfile profile;
    profile.certificate = remoteCerts().client();
    profile.settings = testSettings();
    profile.factory = factory;
    refused->setClientPeerHooks(clientPeerHooks(profile));
    int event = 0;
    EXPECT_FALSE(refused->login("client@example.test", "", event, false, nullptr, 0));
    EXPECT_EQ(Event::CONFIGURATION_ERROR, event);
    EXPECT_FALSE(refused->isLoggedIn());
    EXPECT_FALSE(refused->getClientPeer());
  });
}

TEST_F(ConnectionFactoryTest, TwoThreadsGetTwoConnections) {
  // Two names of addresses of their own: a request for one never reaches the other's basestation.
  NetworkNamespaceOptions where = remoteNamespace();
  where.hosts.push_back({"b.example.test", {"127.0.0.3"}});
  runInNetworkNamespace(where, [this] {
    SilentStun stun;
    configure();
    setKey(configkey::disableDirectConnection, "1");
    RelayGateway gateway(ServedDevice::pairing());
    const char* const names[] = {"a.example.test", "b.example.test"};
    const char* const addresses[] = {"127.0.0.2", "127.0.0.3"};
    std::vector<std::unique_ptr<ServedDevice>> peers;
    for (int i = 0; i < 2; ++i) {
      auto options = basestation(names[i]);
      options.udp = {{udpAt(addresses[i], kPortA)}};
      options.websocketPort = 0;
      peers.push_back(std::make_unique<ServedDevice>(&gateway, options));
    }
    makeSession(true);
    AsyncCreate first(*connections, names[0]);
    AsyncCreate second(*connections, names[1]);
    ASSERT_TRUE(first.finished(15000));
    ASSERT_TRUE(second.finished(15000));
    EXPECT_TRUE(first.done.get()) << first.error;
    EXPECT_TRUE(second.done.get()) << second.error;
    ASSERT_TRUE(first.connection);
    ASSERT_TRUE(second.connection);
    EXPECT_NE(first.connection, second.connection);
    EXPECT_EQ(0u, connections->impl().pendingCount());
    first.connection.reset();
    second.connection.reset();
    session->logout();
    for (auto& p : peers) p->station->stop();
  });
}

}  // namespace
}  // namespace trelk::test

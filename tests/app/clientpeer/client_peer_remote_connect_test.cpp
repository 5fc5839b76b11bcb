// Covers app/clientpeer/client_peer_connect_base_automata.cpp (remote results).
#include <memory>
#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/clientpeer/client_peer_connect_base_automata.h"
#include "client_peer_rig.h"
#include "statistics/client/statistics_message_client.h"
#include "comm/framing/framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/handshake/facade_context_cp_sp.h"
#include "comm/handshake/handshake_fixture.h"
#include "support/fake_relay.h"
#include "support/network_namespace.h"
#include "support/temp_dir.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_client.h"
#include "util/stun/stun_server_process.h"

namespace trelk::test {
namespace {

constexpr uint32_t kDevicePart = 0x0D0E0F10;

// The device's side of the in-process handshake: a responder in device group 1 (the device
// stack) or 0, stating UDP or not, with a version description.
struct DeviceSide {
  FacadeContext::group_t group = 1;
  bool udp = false;
  // False: no device is attached to the basestation, which names no address for it.
  bool attached = true;
};

// The client context of connect `connectId` after the whole handshake with the device's
// responder (both roles in this process, the test CA's certificates), and the data-phase crypto
// of its key material; an empty context when a step failed.
std::pair<boost::shared_ptr<FacadeContextCP_SP>, std::shared_ptr<CryptoHelper>> handshakeWith(uint32_t connectId,
                                                                                                DeviceSide device) {
  const boost::asio::ip::udp::endpoint clientEp(boost::asio::ip::make_address("127.0.0.1"), 40001);
  const boost::asio::ip::udp::endpoint deviceEp(boost::asio::ip::make_address("127.0.0.2"), 5566);
  CertificateRootStore roots;
  std::shared_ptr<Certificate> root = handshakeCerts().root();
  (void)roots.insert(root);
  auto confirm = [&roots](CryptoContext& crypto) {
    if (crypto.unconfirmedCertificate && roots.verify(crypto.unconfirmedCertificate)) {
      crypto.remoteCertificate = crypto.unconfirmedCertificate;
      crypto.unconfirmedCertificate.reset();
    }
  };
  auto client = boost::make_shared<FacadeContextCP_SP>(connectId, 2, false);
  client->crypto()->localCertificate = handshakeCerts().client();
  auto responder = boost::make_shared<FacadeContextSP_CP>(kDevicePart, device.group);
  responder->crypto()->localCertificate = handshakeCerts().server();
  responder->groupUdp = device.udp;
  if (device.attached) responder->this_end = IPXdata(deviceEp, deviceEp, 0);
  responder->setMicroCryptoCode(CryptoContext::CRYPT_W_AES_CBC_HMAC_SHA256);
  responder->microInfo[MicroInfo::VERSION] = "4.3.0";
  responder->stunServer("127.0.0.3:3479");
  const auto answerOf = [&](const Bytes& request) {
    boost::shared_ptr<Facade> taken = responder->analyse(receivedFrom(request, clientEp));
    if (!taken) return Bytes();
    confirm(*responder->crypto());
    return bytesOf(responder->factorySender(taken));
  };

  const Bytes request = bytesOf(client->factoryCpReqSpRequest(PayloadSPId::URL, DEVICE_NAME));
  const Bytes firstAnswer = answerOf(request);
  boost::shared_ptr<Facade> first = client->analyse(receivedFrom(firstAnswer, deviceEp));
  if (!first) {
    ADD_FAILURE() << "no first answer (" << request.size() << " bytes asked, " << firstAnswer.size() << " answered)";
    return {};
  }
  confirm(*client->crypto());
  const Bytes connectRequest = bytesOf(client->factorySender(first));
  const Bytes connectAnswer = answerOf(connectRequest);
  if (!client->analyse(receivedFrom(connectAnswer, deviceEp))) {
    ADD_FAILURE() << "no connect answer (" << connectRequest.size() << " bytes asked, " << connectAnswer.size()
                  << " answered)";
    return {};
  }
  if (client->cpSpState != FacadeContextCP_SP::CONNECTED_TO_SP) {
    ADD_FAILURE() << "not connected: " << client->stateName();
    return {};
  }
  if (!client->crypto()->initSharedKey(true)) {
    ADD_FAILURE() << "no data-phase key";
    return {};
  }
  return {client, CryptoHelper::createStdHelper(client)};
}

// A successful remote report: the handshake context of the connect, its crypto, the relays and
// the NAT analysis.
std::function<void(CpRemoteConnectEnded&)> success(DeviceSide device, size_t relays,
                                                   std::shared_ptr<stun::StunClient> stunClient = nullptr) {
  return [device, relays, stunClient](CpRemoteConnectEnded& m) {
    auto handshake = handshakeWith(m.getAutomataId().id1(), device);
    m.context = handshake.first;
    m.cryptoHelper = handshake.second;
    for (size_t i = 0; i < relays; ++i) m.fallbackConnections.insert(boost::make_shared<FakeRelay>());
    m.stunClient = stunClient;
  };
}

std::string printedTsi(const TSI& tsi) {
  std::ostringstream os;
  os << tsi;
  return os.str();
}

class RemoteConnectTest : public ClientPeerFixture {};

TEST_F(RemoteConnectTest, ADeviceReachedOverRelaysOnly) {
  startPeer();
  factory->script(RemoteScript{0, 0, success(DeviceSide{1, false}, 1)});
  AsyncConnect connect(peer, DEVICE_NAME);
  ASSERT_TRUE(connect.wait());
  ASSERT_EQ(ConnectionData::TCP, connect.result());
  EXPECT_EQ(ClientPeerConnectData::U_REMOTE, connect.data.uState);
  EXPECT_EQ(0, connect.data.reason);
  EXPECT_EQ(1u, connect.data.fallbacks.size());
  EXPECT_EQ((TSI{connect.connectId(), kDevicePart, 0}), connect.data.tsi);
  EXPECT_EQ(1, connect.data.protocol);  // the device's version was known
  EXPECT_TRUE(connect.data.microInfo.hasInfo(MicroInfo::VERSION));
  EXPECT_FALSE(connect.data.transceiver);
  ASSERT_TRUE(connect.data.crypto);  // the handshake's key material
  EXPECT_FALSE(connect.data.hasNullCrypto());
  // The micro framing over the relays, without a transceiver.
  const std::shared_ptr<Framing> framing = connect.data.createFraming("lamp");
  ASSERT_TRUE(framing);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

TEST_F(RemoteConnectTest, APeerWithoutTheDeviceStackKeepsItsRelays) {
  startPeer();
  // Neither bit 3 nor bit 4: no transceiver, the relays only.
  factory->script(RemoteScript{0, 0, success(DeviceSide{0, false}, 2)});
  AsyncConnect connect(peer, DEVICE_NAME);
  ASSERT_TRUE(connect.wait());
  ASSERT_EQ(ConnectionData::TCP, connect.result());
  EXPECT_EQ(ClientPeerConnectData::U_NONE, connect.data.uState);
  EXPECT_EQ(2u, connect.data.fallbacks.size());
}

TEST_F(RemoteConnectTest, ASuccessWithoutAPathIsAConnectionError) {
  startPeer();
  factory->script(RemoteScript{0, 0, success(DeviceSide{1, true}, 0)});
  AsyncConnect connect(peer, DEVICE_NAME);
  const uint32_t id = idOf(0);
  const auto actorId = AutomataId(clientpeer_actor::CONNECT_BASE, id, 0);
  ASSERT_TRUE(waitUntil([&] {
    const auto actor =
        boost::dynamic_pointer_cast<ClientPeerConnectBaseAutomata>(peer->getAutomataList()->findAutomata(actorId));
    boost::lock_guard<boost::recursive_mutex> lock(actor->mutex());
    return actor->remoteStatus() != 1;
  }));
  EXPECT_FALSE(connect.done());  // the local side may still succeed
  sendLocal(id, trelkError(TrelkErrc::kMaxRetransmissions));
  ASSERT_TRUE(connect.wait());
  EXPECT_EQ(ConnectionData::FAILURE, connect.result());
  EXPECT_EQ(1000026, connect.data.reason);  // local 1000026 and remote 1000009 score alike: local
}

// The basestation answers, but names no address for the device: no device is attached to it. The
// connect fails with the event that says the device is not there, not with a path to nowhere.
TEST_F(RemoteConnectTest, ADeviceTheBasestationNamesNoAddressForIsNotThere) {
  startPeer();
  factory->script(RemoteScript{0, 0, success(DeviceSide{1, true, false}, 0)});
  AsyncConnect connect(peer, DEVICE_NAME);
  const uint32_t id = idOf(0);
  sendLocal(id, trelkError(TrelkErrc::kMaxRetransmissions));
  ASSERT_TRUE(connect.wait());
  EXPECT_EQ(ConnectionData::FAILURE, connect.result());
  EXPECT_EQ(1000015, connect.data.reason);
  EXPECT_FALSE(connect.data.transceiver);
}

TEST_F(RemoteConnectTest, ADeviceWithUdpGetsADirectTransceiverOnTheMappingSocket) {
  if (::access(stun::test::stundKind().binary, X_OK) != 0) GTEST_SKIP() << "stund missing: install stun-server";
  runInNetworkNamespace(stun::test::isolatedOptions(), [this] {
    stun::test::AnalysisScope scope;
    TempDir dir;
    stun::test::ServerProcess server;
    stun::test::ServerAddresses where;
    where.port = 3478;
    where.otherPort = 3479;
    std::vector<std::string> argv = stun::test::stundKind().args(where, dir.str());
    ASSERT_TRUE(server.start(argv, (dir / "server.log").string()));
    stun::test::TestUdp probe("0.0.0.0");
    ASSERT_TRUE(stun::test::waitStunReady(server, where, probe)) << "stund did not come up";
    stun::test::CallCounter done;
    auto stunClient = stun::StunClient::createSymnatTest(TrelkIoServiceSingleton::instance(), "127.0.0.1",
                                                         done.callback());
    ASSERT_TRUE(done.waitFor(1, 15000));
    boost::system::error_code ec;
    const uint16_t mappingPort = stunClient->getMappingSocket()->localEndpoint(ec).port();
    ASSERT_FALSE(ec);
    const stun::StunResult analysed = stunClient->getStunResult();

    startPeer();
    factory->script(RemoteScript{0, 0, success(DeviceSide{1, true}, 1, stunClient)});
    {
      AsyncConnect connect(peer, DEVICE_NAME);
      ASSERT_TRUE(connect.wait());
      ASSERT_EQ(ConnectionData::UDP, connect.result());
      EXPECT_EQ(ClientPeerConnectData::U_DIRECT, connect.data.uState);
      EXPECT_EQ(0, connect.data.reason);
      const auto transceiver = std::dynamic_pointer_cast<TransceiverUDP>(connect.data.transceiver);
      ASSERT_TRUE(transceiver);
      EXPECT_EQ(printedTsi(connect.data.tsi) + " CP", transceiver->name());
      EXPECT_EQ(mappingPort, transceiver->localEndpoint().port());
      EXPECT_TRUE(transceiver->isTagSupported());
      // The analysis went into the connect's statistics before the socket was taken.
      EXPECT_EQ(analysed.mappedEndpoint, connect.data.statistics->snapshot(5, std::chrono::steady_clock::now())
                                             .stunResult->mappedEndpoint);
      // The socket was taken: the analysis no longer holds it.
      EXPECT_FALSE(stunClient->getMappingSocket()->takeSocket());
    }
    stopPeer();
    server.stop();
  });
}

}  // namespace
}  // namespace trelk::test

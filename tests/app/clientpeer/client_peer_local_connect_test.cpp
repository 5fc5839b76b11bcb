// Covers app/clientpeer/client_peer_connect_base_automata.cpp (local results) and
// client_peer_connect_data.cpp (the framing of a local result).
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/clientpeer/client_peer_connect_data.h"
#include "client_peer_rig.h"
#include "comm/framing/framing.h"
#include "comm/packet/payload_typed_buf.h"
#include "crypto/certificate.h"
#include "support/test_certs.h"
#include "support/legacy_device.h"

namespace trelk::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

class LocalConnectTest : public ClientPeerFixture {
 protected:
  // Connects while the remote attempt stays pending; the stub finds `found`.
  void connectFinding(AsyncConnect& connect, const LocalDiscoveredPeer& found) {
    (void)idOf(0);
    ASSERT_TRUE(waitUntil([&] { return factory->discovery.id() == DEVICE_NAME; }));
    foundAt = SteadyClock::now();
    factory->discovery.finish(boost::system::error_code(), found);
    ASSERT_TRUE(connect.wait());
  }
  SteadyClock::time_point foundAt;
};

TEST_F(LocalConnectTest, PreSharedKeyWinsWhileTheRemoteIsPending) {
  LanDevice lan;
  startPeer();
  peer->setSharedKey(DEVICE_NAME, testPsk());
  AsyncConnect connect(peer, DEVICE_NAME);
  connectFinding(connect, discoveredDevice(lan.device.endpoint(), {4, 6}));
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(connect.at() - foundAt).count(), 1000);
  ASSERT_EQ(ConnectionData::UDP, connect.result());
  EXPECT_EQ(ClientPeerConnectData::U_DIRECT, connect.data.uState);
  EXPECT_EQ(0, connect.data.reason);
  ASSERT_TRUE(connect.data.crypto);
  EXPECT_FALSE(connect.data.hasNullCrypto());
  EXPECT_EQ(2, connect.data.crypto->version());
  EXPECT_TRUE(factory->records->waitForAbort(connect.connectId()));

  const std::shared_ptr<Framing> framing = connect.data.createFraming("lamp");
  ASSERT_TRUE(framing);
  EXPECT_FALSE(connect.data.transceiver);
  uint8_t buffer[64] = {'p', 'i', 'n', 'g'};
  size_t received = 0;
  ASSERT_EQ(Framing::SUCCESS, framing->sendRecv(buffer, sizeof buffer, 4, received, 3000, 500));
  ASSERT_EQ(4u, received);
  EXPECT_EQ(std::string("gnip"), std::string(reinterpret_cast<char*>(buffer), received));
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
}

TEST_F(LocalConnectTest, UnencryptedTakesTheNullDataModeAndTheConfiguredVersion) {
  LanDevice lan;
  startPeer();
  AsyncConnect connect(peer, DEVICE_NAME);
  connectFinding(connect, discoveredDevice(lan.device.endpoint(), {1, 4}));
  ASSERT_EQ(ConnectionData::UDP, connect.result());
  EXPECT_EQ(ClientPeerConnectData::U_DIRECT, connect.data.uState);
  EXPECT_EQ(0, connect.data.reason);
  ASSERT_TRUE(connect.data.crypto);
  EXPECT_TRUE(connect.data.hasNullCrypto());
  EXPECT_EQ(0, connect.data.crypto->version());  // protocolInitiatorVersion 0, not replaced by 2
  EXPECT_TRUE(connect.data.microInfo.hasInfo(MicroInfo::LOCAL_CONNECTION));
  EXPECT_TRUE(connect.data.transceiver);
}

// The local attempt names the client by its certificate's e-mail and, for a device that asks
// for it (info key 5), by the first 16 bytes of its public key's fingerprint.
TEST_F(LocalConnectTest, TheCertificateNamesTheClient) {
  LanDevice lan;
  const EVPPkeyPtr key = makeRsaKey();
  const auto certificate = Certificate::createFromPemString(
      certToPem(makeCertificate({"user", "user@example.com", {}}, key.get(), nullptr, nullptr).get()));
  ASSERT_TRUE(certificate);
  const auto fingerprint = certificate->fingerprint();
  ASSERT_TRUE(fingerprint);
  startPeer(testSettings(), nullptr, 0, certificate);
  AsyncConnect connect(peer, DEVICE_NAME);
  connectFinding(connect, discoveredDevice(lan.device.endpoint(), {1, 4, 5}));
  ASSERT_EQ(ConnectionData::UDP, connect.result());

  std::shared_ptr<Packet> request;
  for (const Received& r : lan.device.received()) {
    if (r.packet()->type() == LCPacketUtil::U_CONNECT) request = r.packet();
  }
  ASSERT_TRUE(request);
  ASSERT_TRUE(request->readPayloads());
  std::shared_ptr<Payload> container;
  const std::shared_ptr<Payload> client = request->getPayload(Payload::CP_ID, container, 0);
  ASSERT_TRUE(client);
  int subtype = 0;
  std::string id;
  ASSERT_TRUE(client->getCPId(subtype, id));
  EXPECT_EQ(PayloadCPId::MAIL, subtype);
  EXPECT_EQ("user@example.com", id);
  const auto printed =
      std::dynamic_pointer_cast<PayloadFingerprint>(request->getPayload(Payload::FINGERPRINT, container, 0));
  ASSERT_TRUE(printed);
  EXPECT_EQ(std::vector<uint8_t>(fingerprint->begin(), fingerprint->begin() + PayloadFingerprint::SIZE),
            printed->data());
}

TEST_F(LocalConnectTest, ALegacyDeviceGetsItsDialogue) {
  LegacyDevice legacy(LegacyDevice::echo());
  startPeer();
  AsyncConnect connect(peer, DEVICE_NAME);
  connectFinding(connect, discoveredDevice(legacy.endpoint(), {1}));
  ASSERT_EQ(ConnectionData::UDP, connect.result());
  EXPECT_EQ(ClientPeerConnectData::U_LOCAL, connect.data.uState);
  EXPECT_EQ(0, connect.data.reason);
  ASSERT_TRUE(connect.data.legacyConnection);

  const std::shared_ptr<Framing> framing = connect.data.createFraming("lamp");
  ASSERT_TRUE(framing);
  EXPECT_EQ(Framing::CONNECT_LOCAL_LEGACY, framing->framingType());
  EXPECT_FALSE(connect.data.legacyConnection);  // it moved into the framing
  uint8_t buffer[16] = {'p', 'i', 'n', 'g'};
  size_t received = 0;
  EXPECT_EQ(Framing::SUCCESS, framing->sendRecv(buffer, sizeof buffer, 4, received, 2000, 500));
  EXPECT_EQ(4u, received);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  // A second framing finds nothing to build on.
  EXPECT_FALSE(connect.data.createFraming("lamp"));
}

TEST_F(LocalConnectTest, KeysAreStoredByExactName) {
  startPeer();
  LocalConnectionPsk first = testPsk();
  LocalConnectionPsk second = testPsk();
  second.key[0] ^= 0xFF;
  peer->setSharedKey(DEVICE_NAME, first);
  peer->setSharedKey(DEVICE_NAME, second);
  ASSERT_TRUE(peer->getSharedKey(DEVICE_NAME));
  EXPECT_EQ(second.key, peer->getSharedKey(DEVICE_NAME)->key);
  EXPECT_FALSE(peer->getSharedKey("Lamp@example.com"));
  EXPECT_FALSE(peer->getSharedKey("lamp@example.co"));

  const char keyId[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const char key[16] = {'F', 'E', 'D', 'C', 'B', 'A', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
  EXPECT_TRUE(peer->setSharedKey("other", keyId, key));
  ASSERT_TRUE(peer->getSharedKey("other"));
  EXPECT_EQ(0, std::memcmp(peer->getSharedKey("other")->keyId.data(), keyId, 16));
  EXPECT_EQ(0, std::memcmp(peer->getSharedKey("other")->key.data(), key, 16));
  EXPECT_FALSE(peer->setSharedKey("null", nullptr, key));
  EXPECT_FALSE(peer->setSharedKey("null", keyId, nullptr));
  EXPECT_FALSE(peer->getSharedKey("null"));
}

// API threads set keys while connects read them.
TEST_F(LocalConnectTest, KeysChangeWhileConnectsRead) {
  startPeer();
  factory->script(RemoteScript{0, 1000009, nullptr});
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    LocalConnectionPsk psk = testPsk();
    for (uint8_t i = 0; !stop; ++i) {
      psk.key[0] = i;
      peer->setSharedKey(DEVICE_NAME, psk);
    }
  });
  for (int i = 0; i < 5; ++i) {
    AsyncConnect connect(peer, DEVICE_NAME);
    const uint32_t id = idOf(static_cast<size_t>(i));
    sendLocal(id, trelkError(TrelkErrc::kDeviceNotFound));
    ASSERT_TRUE(connect.wait());
    EXPECT_EQ(1000015, connect.data.reason);
  }
  stop = true;
  setter.join();
}

}  // namespace
}  // namespace trelk::test

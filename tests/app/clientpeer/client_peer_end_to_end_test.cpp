// Covers app/clientpeer/client_peer_factory.cpp and client_peer_connect_automata.cpp from end to
// end: connectTo through the loopback basestation to the loopback device, then a request and its
// answer over the connection's framing.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/framing/framing.h"
#include "remote_connect_rig.h"
#include "support/peers/loopback_device.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "util/stun/nat_test_support.h"
#include "util/stun/stun_server_process.h"

namespace trelk::test {
namespace {

class EndToEndTest : public RemoteConnectFixture {
 protected:
  void configure(const std::string& stunServer) {
    setKey(configkey::controllerUDPPorts, "5566");
    setKey(configkey::disableWebsocketHandshake, "1");
    setKey(configkey::stunServerDNS, stunServer);
  }

  // The basestation's options for the device, with the capabilities both answers state.
  static LoopbackBasestation::Options servingDevice(LoopbackDevice& device, const PeerCapability& capability) {
    auto options = basestation();
    options.firstCapability = capability;
    options.connectCapability = capability;
    options.deviceIpx = device.ipx();
    options.connected = device.connectedHandler();
    return options;
  }

  // One request over the connection's framing; the device answers with the bytes reversed.
  static void expectExchange(ClientPeerConnectData& data) {
    const std::shared_ptr<Framing> framing = data.createFraming("lamp");
    ASSERT_TRUE(framing);
    const std::string request = "switch the lamp on";
    std::vector<uint8_t> buffer(4096);
    std::copy(request.begin(), request.end(), buffer.begin());
    size_t received = 0;
    ASSERT_EQ(Framing::SUCCESS, framing->sendRecv(buffer.data(), buffer.size(), request.size(), received, 5000, 500));
    EXPECT_EQ(std::string(request.rbegin(), request.rend()),
              std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(received)));
    (void)framing->framingClose();
  }
};

TEST_F(EndToEndTest, ADeviceWithTheDeviceStackIsReachedDirectlyOverTheRendezvous) {
  withStund([this] {
    configure("127.0.0.1");
    {
      LoopbackDevice device(LoopbackDevice::Options{});
      ASSERT_TRUE(device.start());
      LoopbackBasestation bs(servingDevice(device, bits({0, 1, 3, 4, 5})));
      ASSERT_TRUE(bs.start());
      startRemotePeer();
      {
        AsyncConnect connect(peer, kDevice);
        ASSERT_TRUE(connect.wait(15000));
        ASSERT_EQ(ConnectionData::UDP, connect.result());
        EXPECT_EQ(ClientPeerConnectData::U_DIRECT, connect.data.uState);
        EXPECT_EQ(0, connect.data.reason);
        expectExchange(connect.data);
      }
      stopPeer();
      bs.stop();
      EXPECT_FALSE(device.keyingFailed());
      EXPECT_EQ(1u, device.answered());
    }
  });
}

TEST_F(EndToEndTest, WithoutTheDirectConnectionTheRequestGoesThroughThePairingGateway) {
  inNamespace([this] {
    configure("127.0.0.5");
    setKey(configkey::disableDirectConnection, "1");
    RelayGateway::Options pairing;
    pairing.mode = RelayGateway::DataMode::Pair;
    RelayGateway gateway(pairing);
    LoopbackDevice::Options deviceOptions;
    deviceOptions.direct = false;
    deviceOptions.gateway = gateway.endpoint();
    LoopbackDevice device(deviceOptions);
    ASSERT_TRUE(device.start());
    // Bit 4 offered all the same: the client's setting rules the direct path out.
    auto options = servingDevice(device, bits({0, 1, 3, 4, 5, 10}));
    options.gateway = gateway.endpoint();
    LoopbackBasestation bs(options);
    ASSERT_TRUE(bs.start());
    startRemotePeer();
    {
      AsyncConnect connect(peer, kDevice);
      ASSERT_TRUE(connect.wait(15000));
      ASSERT_EQ(ConnectionData::TCP, connect.result());
      EXPECT_EQ(ClientPeerConnectData::U_REMOTE, connect.data.uState);
      EXPECT_FALSE(connect.data.capability.hasCapability(PeerCapability::UDP));
      expectExchange(connect.data);
    }
    stopPeer();
    bs.stop();
    EXPECT_EQ(1u, device.answered());
    EXPECT_EQ(2u, gateway.accepted());
  });
}

}  // namespace
}  // namespace trelk::test

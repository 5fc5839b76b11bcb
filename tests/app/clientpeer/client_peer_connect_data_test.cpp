// Covers app/clientpeer/client_peer_connect_data.cpp.
#include "app/clientpeer/client_peer_connect_data.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "comm/framing/framing.h"
#include "comm/framing/utrelk_connection.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fake_transceiver.h"
#include "support/framing_peers.h"

namespace trelk::test {
namespace {

// The transceivers and framings read the configuration.
class ClientPeerConnectDataTest : public ::testing::Test {
 protected:
  ScopedConfigurationLocated located;
};

std::string printed(const ClientPeerConnectData& data) {
  std::ostringstream os;
  data.print(os);
  return os.str();
}

TEST_F(ClientPeerConnectDataTest, AFreshResultPrintsItsDefaults) {
  ClientPeerConnectData data(std::make_shared<uint32_t>(0));
  EXPECT_EQ("(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0,U_NONE,uCon:0,reason:-1,''", printed(data));
  boost::asio::ip::udp::endpoint out(boost::asio::ip::make_address("1.2.3.4"), 5);
  EXPECT_FALSE(data.directlyConnected(&out));
  EXPECT_EQ(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("1.2.3.4"), 5), out);
}

TEST_F(ClientPeerConnectDataTest, PrintsTheStateWordAndTheDetails) {
  struct Case {
    uint32_t state;
    const char* word;
  };
  const Case cases[] = {{ClientPeerConnectData::U_NONE, ",U_NONE"},
                        {ClientPeerConnectData::U_LOCAL, ",U_LOCAL"},
                        {ClientPeerConnectData::U_REMOTE, ",U_REMOTE"},
                        {ClientPeerConnectData::U_DIRECT, " U_DIRECT"},
                        {9, ",U_??"}};
  for (const Case& c : cases) {
    ClientPeerConnectData data(nullptr);
    data.uState = c.state;
    data.reason = 1000015;
    data.text = "t";
    data.microInfo[MicroInfo::VERSION] = "4.3.0";
    EXPECT_EQ(std::string("(0.0.0) PROTO=0 FB=0 DIRECT=0 CRYPTO=0 NULLCRYPTO=0") + c.word +
                  ",uCon:0,reason:1000015,'t',microVERSION:4.3.0",
              printed(data));
  }
}

TEST_F(ClientPeerConnectDataTest, TheDeviceStateFollowsWhatWasReached) {
  ClientPeerConnectData data(nullptr);
  data.connectedToUDevice(nullptr);
  EXPECT_EQ(ClientPeerConnectData::U_REMOTE, data.uState);
  data.connectedToUDevice(FakeTransceiver::create(Framing::CONNECT_UDP_LAN));
  EXPECT_EQ(ClientPeerConnectData::U_DIRECT, data.uState);
  EXPECT_TRUE(data.transceiver);
  data.connectedToLegacyDevice(std::make_shared<UTrelkConnection>("legacy"));
  EXPECT_EQ(ClientPeerConnectData::U_LOCAL, data.uState);
  EXPECT_NE(std::string::npos, printed(data).find(",U_LOCAL,uCon:1,"));
}

TEST_F(ClientPeerConnectDataTest, EachResultYieldsItsTransceiverOnce) {
  ClientPeerConnectData data(nullptr);
  data.crypto = mirroredCrypto(true);
  auto transceiver = FakeTransceiver::create(Framing::CONNECT_UDP_LAN);
  data.connectedToUDevice(transceiver);
  std::shared_ptr<Framing> first = data.createFraming("lamp");
  ASSERT_TRUE(first);
  EXPECT_FALSE(data.transceiver);
  EXPECT_GT(transceiver.use_count(), 1);  // the framing holds it now
  const long held = transceiver.use_count();
  // The second framing is built without it: nothing more takes a share of it.
  std::shared_ptr<Framing> second = data.createFraming("lamp");
  EXPECT_EQ(held, transceiver.use_count());
  if (second) {
    EXPECT_EQ(Framing::CLOSED, second->framingClose());
  }
  EXPECT_EQ(Framing::CLOSED, first->framingClose());
  // The framing's connect handler goes with the transceiver's answer.
  EXPECT_TRUE(transceiver->completeConnect(FakeTransceiver::failure()));
  first.reset();
  second.reset();
  EXPECT_TRUE(waitUntil([&] { return transceiver.use_count() == 1; }, 5000));
}

TEST_F(ClientPeerConnectDataTest, StatesWithoutAFramingAreLogged) {
  ScopedCaptureLog log;
  ClientPeerConnectData local(nullptr);
  local.tsi = TSI{1, 2, 3};
  local.uState = ClientPeerConnectData::U_LOCAL;
  EXPECT_FALSE(local.createFraming("lamp"));
  EXPECT_TRUE(log->waitFor("createFraming (1.2.3): Cannot create framing in state U_LOCAL: No micro connection registered."));
  ClientPeerConnectData unknown(nullptr);
  unknown.tsi = TSI{1, 2, 3};
  unknown.uState = 7;
  EXPECT_FALSE(unknown.createFraming("lamp"));
  EXPECT_TRUE(log->waitFor("createFraming (1.2.3): Unknown state: 7"));
}

TEST_F(ClientPeerConnectDataTest, TakingAResultLeavesTheOwnPartsAlone) {
  auto holder = std::make_shared<uint32_t>(7);
  ClientPeerConnectData caller(holder);
  caller.p2pEncryption = 1;
  ClientPeerConnectData filled(nullptr);
  filled.tsi = TSI{1, 2, 3};
  filled.reason = 0;
  filled.protocol = 1;
  filled.microInfo[MicroInfo::URL] = "u";
  filled.connectedToUDevice(FakeTransceiver::create(Framing::CONNECT_UDP_LAN));
  filled.crypto = mirroredCrypto(true);
  caller.takeResultOf(filled);
  EXPECT_EQ((TSI{1, 2, 3}), caller.tsi);
  EXPECT_EQ(0, caller.reason);
  EXPECT_EQ(1, caller.protocol);
  EXPECT_EQ(ClientPeerConnectData::U_DIRECT, caller.uState);
  EXPECT_TRUE(caller.transceiver);
  EXPECT_FALSE(filled.transceiver);
  EXPECT_TRUE(caller.crypto);
  EXPECT_TRUE(caller.microInfo.hasInfo(MicroInfo::URL));
  EXPECT_EQ(holder, caller.tsiHolder);
  EXPECT_EQ(1u, caller.p2pEncryption);
}

}  // namespace
}  // namespace trelk::test

// Covers app/common/connection/framing_connection_adapter.cpp over framing fakes.
#include "app/common/connection/framing_connection_adapter.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/clientpeer/client_peer_connect_data.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/fake_relay.h"
#include "support/fake_transceiver.h"
#include "support/framing_peers.h"
#include "support/memory_framing.h"
#include "util/micro_info.h"

namespace trelk {
namespace test {
namespace {

using Steady = std::chrono::steady_clock;

class FramingConnectionAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::enableString("connection.trace", __FILE__, __LINE__);
    MemoryFraming::join(client, device);
  }

  // The adapter over the client side of a joined pair.
  FramingConnectionAdapter& adapter() {
    if (!adapter_) adapter_ = boost::make_shared<FramingConnectionAdapter>(client, true);
    return *adapter_;
  }

  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  std::shared_ptr<MemoryFraming> client = MemoryFraming::create("lamp-client", true);
  std::shared_ptr<MemoryFraming> device = MemoryFraming::create("lamp-device", false);
  boost::shared_ptr<FramingConnectionAdapter> adapter_;
};

TEST_F(FramingConnectionAdapterTest, FramingResultsMapToReceiveStatuses) {
  const int expected[] = {0, 5, 1, 5, 5, 5, 4, 5, 5, 5};
  for (int result = 0; result <= 9; ++result) {
    EXPECT_EQ(expected[result], FramingConnectionAdapter::mapFramingToConnectionStatus(result)) << result;
  }
}

TEST_F(FramingConnectionAdapterTest, TheReceiveWaitIsTruncatedToWholeMilliseconds) {
  // Nothing arrives: a 0 ms wait returns at once, a 1 ms wait takes its millisecond every time.
  const auto a = Steady::now();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(1, adapter().getReceiveStatus(999));
  const auto b = Steady::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(1, adapter().getReceiveStatus(1500));
  const auto c = Steady::now();
  EXPECT_LT(b - a, std::chrono::milliseconds(100));
  EXPECT_GE(c - b, std::chrono::milliseconds(20));
}

TEST_F(FramingConnectionAdapterTest, DataTravelsBothWaysAndTheCloseIsSeen) {
  EXPECT_EQ("lamp-client", adapter().getName());
  EXPECT_TRUE(adapter().isOtherPeerMicroDevice());
  EXPECT_TRUE(log->waitFor("isOtherPeerMicroDevice() returns 1"));
  EXPECT_EQ(5, adapter().send("hello", 5, nullptr));
  ASSERT_EQ(1u, device->rcvdQueue()->size());

  char buffer[16];
  size_t received = 99;
  EXPECT_EQ(1, adapter().receive(buffer, sizeof(buffer), received, nullptr, nullptr));
  EXPECT_EQ(0u, received);
  uint16_t tag = 7;
  std::vector<uint8_t> answer = {'o', 'k'};
  OBuffer out(answer.data(), answer.size());
  out.iSkip(answer.size());
  ASSERT_EQ(Framing::SUCCESS, device->send(out, tag, false, Framing::Payloads()));
  uint16_t got = 0;
  EXPECT_EQ(0, adapter().receive(buffer, sizeof(buffer), received, &got, nullptr));
  EXPECT_EQ("ok", std::string(buffer, received));
  EXPECT_EQ(7, got);

  EXPECT_TRUE(adapter().isOpen());
  EXPECT_TRUE(adapter().isWriteable());
  EXPECT_TRUE(adapter().close());
  EXPECT_FALSE(adapter().isOpen());
  EXPECT_TRUE(adapter().isClosed());
  EXPECT_FALSE(adapter().isWriteable());
  EXPECT_EQ(4, adapter().receive(buffer, sizeof(buffer), received, nullptr, nullptr));
  EXPECT_TRUE(log->waitFor("CLOSE [lamp-client <"));
}

TEST_F(FramingConnectionAdapterTest, SendResults) {
  struct Case {
    Framing::result_t framing;
    int result;
    const char* logged;
  };
  const Case cases[] = {
      {Framing::SUCCESS, 3, "send, res: 0"},
      {Framing::CLOSED, -1, "Framing was closed prior to sending "},
      {Framing::SEND_BUSY, 0, "send, res: 4"},
      {Framing::SEND_FAIL, -1, "A framing error occurred when sending, ok was 5"},
  };
  Log::enableString("connection.user2", __FILE__, __LINE__);
  Log::enableString("connection.trffc", __FILE__, __LINE__);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.framing);
    client->setSendResult(k.framing);
    EXPECT_EQ(k.result, adapter().send("abc", 3, nullptr));
    EXPECT_TRUE(log->waitFor(k.logged, 1000));
  }
  EXPECT_TRUE(log->waitFor("send(), this=[lamp-client <"));
}

TEST_F(FramingConnectionAdapterTest, CloseIsTrueOnlyWhenEveryFramingReportsClosed) {
  struct Case {
    Framing::result_t first;
    Framing::result_t second;
    bool result;
  };
  const Case cases[] = {
      {Framing::CLOSED, Framing::CLOSED, true},
      {Framing::ERR, Framing::CLOSED, false},
      {Framing::CLOSED, Framing::ERR, false},
  };
  for (const Case& k : cases) {
    auto first = MemoryFraming::create("first", true);
    auto second = MemoryFraming::create("second", true);
    first->setCloseResult(k.first);
    second->setCloseResult(k.second);
    {
      FramingConnectionAdapter pair(first, second, true);
      EXPECT_EQ("second=>first", pair.getName());
      EXPECT_EQ(k.result, pair.close());
      // Both were closed, whatever the first answered.
      EXPECT_TRUE(first->isClosed());
      EXPECT_TRUE(second->isClosed());
    }
  }
  auto one = MemoryFraming::create("one", true);
  one->setCloseResult(Framing::ERR);
  FramingConnectionAdapter single(one, false);
  EXPECT_FALSE(single.close());
  EXPECT_FALSE(single.isOtherPeerMicroDevice());
}

TEST_F(FramingConnectionAdapterTest, DestructionClosesTheFirstFramingOnly) {
  auto first = MemoryFraming::create("first", true);
  auto second = MemoryFraming::create("second", true);
  std::shared_ptr<Framing> taken;
  {
    FramingConnectionAdapter pair(first, second, true);
    taken = pair.framing();
    EXPECT_EQ(first, taken);
  }
  EXPECT_TRUE(first->isClosed());
  EXPECT_FALSE(second->isClosed());
  EXPECT_TRUE(log->waitFor("Framing reset (isOpen:1=>0"));
}

TEST_F(FramingConnectionAdapterTest, ARelayOnlyPeerWithoutTheDeviceStackIsRefused) {
  ClientPeerConnectData data(nullptr);
  data.addFbs({boost::make_shared<FakeRelay>()});
  const boost::shared_ptr<AbstractConnection> before = boost::make_shared<FramingConnectionAdapter>(client, true);
  boost::shared_ptr<AbstractConnection> out = before;
  EXPECT_FALSE(FramingConnectionAdapter::create(out, data));
  EXPECT_EQ(before, out);
  EXPECT_TRUE(log->waitFor("only micro devices supported"));
}

TEST_F(FramingConnectionAdapterTest, NoFramingNoConnection) {
  ClientPeerConnectData data(nullptr);
  data.uState = ClientPeerConnectData::U_LOCAL;  // without a legacy dialogue
  boost::shared_ptr<AbstractConnection> out;
  EXPECT_FALSE(FramingConnectionAdapter::create(out, data));
  EXPECT_FALSE(out);
}

TEST_F(FramingConnectionAdapterTest, TheDevicesInfoKeysReachTheConnection) {
  struct Case {
    MicroInfo info;
    std::string url;
    std::string version;
    const char* logged;
  };
  MicroInfo withUrl;
  withUrl[MicroInfo::URL] = " https://drivers.example.test/a b.zip?x=1 ";
  withUrl[MicroInfo::VERSION] = "4.2.1";
  const std::vector<Case> cases = {
      {withUrl, withUrl[MicroInfo::URL], "4.2.1",
       "Using device custom html dd url ' https://drivers.example.test/a b.zip?x=1 '"},
      {MicroInfo(), "", "", "No custom url override from device"},
  };
  for (const Case& k : cases) {
    ClientPeerConnectData data(nullptr);
    data.crypto = mirroredCrypto(true);
    auto transceiver = FakeTransceiver::create(Framing::CONNECT_UDP_LAN);
    data.connectedToUDevice(transceiver);
    data.microInfo = k.info;
    boost::shared_ptr<AbstractConnection> out;
    ASSERT_TRUE(FramingConnectionAdapter::create(out, data));
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->isOtherPeerMicroDevice());
    EXPECT_EQ(k.url, out->customUrl());
    EXPECT_EQ(k.version, out->microVersion());
    EXPECT_TRUE(log->waitFor(k.logged, 1000));
    EXPECT_TRUE(log->waitFor("Creating framing based on connection data (udev=1): ", 1000));
    EXPECT_TRUE(transceiver->completeConnect(FakeTransceiver::failure()));
    out.reset();
  }
}

TEST(FramingConnectionAdapterDeathTest, SendAndReceiveIsNeverUsed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto framing = MemoryFraming::create("x", true);
        FramingConnectionAdapter adapter(framing, true);
        char buffer[4];
        size_t reply = 0;
        int error = 0;
        int exception = 0;
        (void)adapter.sendAndReceive(buffer, 4, 1, reply, 10, 10, error, exception);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace test
}  // namespace trelk

// Keep-alive of two packet framings over UDP on loopback, with the configured interval and
// time-out, through a proxy that can go silent.
#include "comm/framing/packet_framing.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/thread_registry.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::FramingPeers;
using test::LossyUdpProxy;
using test::sendBytes;
using test::waitUntil;
typedef std::chrono::steady_clock Clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The last datagram the proxy handed on toward the client.
Clock::time_point lastForwardedToClient(const LossyUdpProxy& proxy) {
  Clock::time_point last;
  for (const LossyUdpProxy::Datagram& d : proxy.captured(LossyUdpProxy::TO_CLIENT))
    if (!d.dropped) last = d.at;
  return last;
}

// Polls until the framing reports closed; the moment it was first seen so.
bool waitClosed(const Framing& f, int ms, Clock::time_point& at) {
  if (!waitUntil([&] { return f.framingState() == 1; }, ms)) return false;
  at = Clock::now();
  return true;
}

class PacketFramingKeepAliveTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  static void configure(int interval, int timeOut) {
    ASSERT_TRUE(test::ConfigurationAccess::impl()
                    .item(configkey::microKeepAliveInterval)
                    .setFromString(std::to_string(interval)));
    ASSERT_TRUE(
        test::ConfigurationAccess::impl().item(configkey::microKeepAliveTimeOut).setFromString(std::to_string(timeOut)));
  }
  test::ScopedConfigurationLocated located_;
};

TEST_F(PacketFramingKeepAliveTest, OneWayTrafficGetsCountedKeepAlivesEverySecond) {
  configure(1000, 3000);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  std::atomic<bool> stop{false};
  std::thread device([&] {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(3600);
    while (!stop && Clock::now() < end) {
      (void)sendBytes(*peers.device, {1, 2, 3});
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the device's pace
    }
  });
  device.join();
  std::vector<std::pair<uint32_t, Clock::time_point>> keepAlives;
  for (const LossyUdpProxy::Datagram& d : peers.proxy.captured(LossyUdpProxy::TO_SERVER)) {
    const test::Opened o = test::openDatagram(d.bytes, true);
    if (o.ok && o.tag == PacketFraming::kControlTag && o.data.size() == 8 && o.data[3] == PacketFraming::KEEP_ALIVE)
      keepAlives.emplace_back(o.data[7], d.at);
  }
  ASSERT_GE(keepAlives.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, keepAlives[i].first);
  EXPECT_NEAR(1.0, seconds(keepAlives[1].second - keepAlives[0].second), 0.15);
  EXPECT_NEAR(1.0, seconds(keepAlives[2].second - keepAlives[1].second), 0.15);
}

TEST_F(PacketFramingKeepAliveTest, KeepAlivesAloneKeepIdleFramingsOpen) {
  configure(1000, 3000);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  // Past the first inactivity deadline after the peer's first KEEP_ALIVE, with no user data.
  ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_CLIENT, 1, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  EXPECT_TRUE(peers.client->isOpen());
  EXPECT_TRUE(peers.device->isOpen());
  EXPECT_EQ(Framing::NONE_AVAIL, peers.client->getReceiveStatus(0));
}

TEST_F(PacketFramingKeepAliveTest, SilenceClosesTheTimeOutAfterTheLastPacket) {
  configure(1000, 3000);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, {9}));
  ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_CLIENT, 3, 2000));
  peers.proxy.setSilent(true);
  Clock::time_point closed;
  ASSERT_TRUE(waitClosed(*peers.client, 6000, closed));
  const double after = seconds(closed - lastForwardedToClient(peers.proxy));
  EXPECT_GE(after, 3.0);
  EXPECT_LE(after, 3.3);
}

TEST_F(PacketFramingKeepAliveTest, APeerThatNeverSendsGetsTenSeconds) {
  configure(1000, 3000);
  const Clock::time_point start = Clock::now();
  FramingPeers peers;
  peers.proxy.setSilent(true);
  Clock::time_point closed;
  ASSERT_TRUE(waitClosed(*peers.client, 12000, closed));
  EXPECT_GE(seconds(closed - start), 10.0);
  EXPECT_LE(seconds(closed - start), 10.4);
}

TEST_F(PacketFramingKeepAliveTest, ForgedDatagramsKeepNothingAlive) {
  configure(1000, 3000);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, {5, 6, 7}));
  ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_CLIENT, 1, 2000));
  ASSERT_TRUE(waitUntil([&] { return peers.client->getReceiveStatus(0) == Framing::SUCCESS; }, 2000));
  peers.proxy.setSilent(true);
  const std::vector<uint8_t> genuine = peers.proxy.captured(LossyUdpProxy::TO_CLIENT).back().bytes;
  std::vector<uint8_t> flipped = genuine;
  flipped[flipped.size() - 5] ^= 0x01;

  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const boost::asio::ip::udp::endpoint client(boost::asio::ip::make_address("127.0.0.1"),
                                              peers.clientTr->localEndpoint().port());
  std::atomic<bool> stop{false};
  std::thread forger([&] {
    while (!stop) {
      peers.proxy.injectToClient(flipped);
      boost::system::error_code ignored;
      stranger.send_to(boost::asio::buffer(genuine), client, 0, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the forger's pace
    }
  });
  // Open while the forger works: the forged datagrams end nothing either.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(peers.client->isOpen());
  Clock::time_point closed;
  const bool wasClosed = waitClosed(*peers.client, 6000, closed);
  stop = true;
  forger.join();
  ASSERT_TRUE(wasClosed);
  const double after = seconds(closed - lastForwardedToClient(peers.proxy));
  EXPECT_GE(after, 3.0);
  EXPECT_LE(after, 3.3);
  // Only the genuine packet was queued, once.
  std::vector<uint8_t> b(10);
  IBuffer in(b.data(), b.size());
  uint16_t tag = 0;
  EXPECT_EQ(Framing::SUCCESS, peers.client->recv(in, tag, 0, nullptr));
  IBuffer again(b.data(), b.size());
  EXPECT_EQ(Framing::CLOSED, peers.client->recv(again, tag, 0, nullptr));
}

TEST_F(PacketFramingKeepAliveTest, ConfiguredValuesReachTheKeepAlive) {
  const std::string warning = "(client) keepAliveTimeOut and keepAliveInterval values may create connection problems";
  struct Case {
    int interval, timeOut;
    bool warns;
    std::string line;
  };
  const Case cases[] = {
      {5000, 10000, true, warning + "10000 5000"},
      {5000, 60000, true, warning + "60000 5000"},
      {0, 3000, false, "(client) Start Packet Framing with KeepAlive sending/checking disabled"},
      {5000, 13000, false, "(client) Start Packet Framing with KeepAlive-interval/timeout 5000/13000 msecs"},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog log;
    (void)Log::enableEnum(Log::FRAMING, LogMask::INFO | LogMask::WARN, __FILE__, __LINE__);
    configure(c.interval, c.timeOut);
    FramingPeers peers;
    EXPECT_TRUE(log->waitFor(c.line, 2000)) << c.line;
    EXPECT_EQ(c.warns ? 1u : 0u, log->count(warning)) << c.line;
  }
}

}  // namespace
}  // namespace trelk

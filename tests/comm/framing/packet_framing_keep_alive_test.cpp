// Keep-alive of two packet framings over UDP on loopback, with the configured interval and
// time-out, through a proxy that can go silent. The framings run on a manual clock; one case
// keeps the real clock and its timers, with short values.
#include "comm/framing/packet_framing.h"

#include <gtest/gtest.h>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/configuration.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/shared_io_drain.h"
#include "support/thread_registry.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::FramingPeers;
using test::LossyUdpProxy;
using test::ManualClock;
using test::sendBytes;
using test::waitUntil;
typedef std::chrono::steady_clock SteadyClock;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// The last datagram the proxy handed on toward the client.
SteadyClock::time_point lastForwardedToClient(const LossyUdpProxy& proxy) {
  SteadyClock::time_point last;
  for (const LossyUdpProxy::Datagram& d : proxy.captured(LossyUdpProxy::TO_CLIENT))
    if (!d.dropped) last = d.at;
  return last;
}

bool isKeepAlive(const LossyUdpProxy::Datagram& d) {
  const test::Opened o = test::openDatagram(d.bytes, d.direction == LossyUdpProxy::TO_SERVER);
  return o.ok && o.tag == PacketFraming::kControlTag && o.data.size() == 8 &&
         o.data[3] == PacketFraming::KEEP_ALIVE;
}

// Two framings over the proxy on one manual clock, both with their carrier chosen at its start.
class ManualPeers {
 public:
  ManualPeers()
      : clock(std::make_shared<ManualClock>()),
        owned_(std::make_unique<FramingPeers>(1, "127.0.0.1", true, clock)),
        peers(*owned_) {
    EXPECT_TRUE(peers.waitChosen(2000));
    start = clock->now();
  }
  // The framings close first; what their close dropped from the clock goes with them.
  ~ManualPeers() {
    owned_.reset();
    clock->runDue();
  }
  // Milliseconds of the manual clock since the start.
  int64_t elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
  }
  // Both directions of the proxy have taken what was sent so far.
  void flush() {
    EXPECT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_SERVER));
    EXPECT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_CLIENT));
  }
  // Moves the clock on in steps, the proxy flushed, the framings' sockets read and the shared pool
  // drained after each: what the timers sent has reached the other framing, and been handled,
  // before time moves on.
  void advance(int64_t ms, int64_t step = 50) {
    for (int64_t done = 0; done < ms; done += step) {
      clock->advance(std::min(step, ms - done));
      flush();
      EXPECT_TRUE(peers.waitSocketsRead(5000));
      EXPECT_TRUE(test::drainSharedIo(2));
    }
  }
  // The device sends one packet and the client has it (taken in, when `take`).
  void deviceSends(const std::vector<uint8_t>& bytes, bool take = true) {
    ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, bytes));
    if (!take) {
      ASSERT_TRUE(
          waitUntil([&] { return peers.client->getReceiveStatus(0) == Framing::SUCCESS; }, 2000));
      return;
    }
    std::vector<uint8_t> b(64);
    IBuffer in(b.data(), b.size());
    uint16_t tag = 0;
    ASSERT_EQ(Framing::SUCCESS, peers.client->recv(in, tag, 2000, nullptr));
  }

  std::shared_ptr<ManualClock> clock;

 private:
  std::unique_ptr<FramingPeers> owned_;

 public:
  FramingPeers& peers;
  ManualClock::TimePoint start;
};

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
  ManualPeers m;
  // The manual time at which each KEEP_ALIVE toward the device had arrived, with its counter.
  std::vector<std::pair<uint32_t, int64_t>> keepAlives;
  size_t looked = 0;
  while (m.elapsed() < 3600) {
    if (m.elapsed() % 150 == 0) m.deviceSends({1, 2, 3});  // the device's pace
    m.advance(50);
    const std::vector<LossyUdpProxy::Datagram> toDevice =
        m.peers.proxy.captured(LossyUdpProxy::TO_SERVER);
    for (; looked < toDevice.size(); ++looked) {
      const test::Opened o = test::openDatagram(toDevice[looked].bytes, true);
      if (isKeepAlive(toDevice[looked])) keepAlives.emplace_back(o.data[7], m.elapsed());
    }
  }
  ASSERT_GE(keepAlives.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, keepAlives[i].first);
  EXPECT_EQ(1000, keepAlives[1].second - keepAlives[0].second);
  EXPECT_EQ(1000, keepAlives[2].second - keepAlives[1].second);
}

TEST_F(PacketFramingKeepAliveTest, KeepAlivesAloneKeepIdleFramingsOpen) {
  configure(1000, 3000);
  ManualPeers m;
  // Past the first inactivity deadline and several time-outs, with no user data.
  m.advance(15000, 100);
  EXPECT_GE(m.peers.proxy.count(LossyUdpProxy::TO_CLIENT), 10u);
  EXPECT_TRUE(m.peers.client->isOpen());
  EXPECT_TRUE(m.peers.device->isOpen());
  EXPECT_EQ(Framing::NONE_AVAIL, m.peers.client->getReceiveStatus(0));
}

TEST_F(PacketFramingKeepAliveTest, SilenceClosesTheTimeOutAfterTheLastPacket) {
  configure(1000, 3000);
  ManualPeers m;
  m.advance(500);
  for (int i = 0; i < 3; ++i) m.deviceSends({9});
  m.peers.proxy.setSilent(true);
  m.advance(2999);
  EXPECT_TRUE(m.peers.client->isOpen());
  m.clock->advance(1);
  EXPECT_TRUE(waitUntil([&] { return m.peers.client->isClosed(); }, 2000));
}

TEST_F(PacketFramingKeepAliveTest, APeerThatNeverSendsGetsTenSeconds) {
  configure(1000, 3000);
  ManualPeers m;
  m.peers.proxy.setSilent(true);
  m.advance(9999, 500);
  EXPECT_TRUE(m.peers.client->isOpen());
  m.clock->advance(1);
  EXPECT_TRUE(waitUntil([&] { return m.peers.client->isClosed(); }, 2000));
}

TEST_F(PacketFramingKeepAliveTest, ForgedDatagramsKeepNothingAlive) {
  configure(1000, 3000);
  ManualPeers m;
  m.deviceSends({5, 6, 7}, false);
  m.peers.proxy.setSilent(true);
  const std::vector<uint8_t> genuine =
      m.peers.proxy.captured(LossyUdpProxy::TO_CLIENT).back().bytes;
  std::vector<uint8_t> flipped = genuine;
  flipped[flipped.size() - 5] ^= 0x01;

  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const boost::asio::ip::udp::endpoint client(boost::asio::ip::make_address("127.0.0.1"),
                                              m.peers.clientTr->localEndpoint().port());
  // The forger's pace: a flipped and a replayed datagram every 300 ms, up to the time-out.
  for (int step = 0; step < 10; ++step) {
    m.peers.proxy.injectToClient(flipped);
    boost::system::error_code ignored;
    stranger.send_to(boost::asio::buffer(genuine), client, 0, ignored);
    m.advance(step < 9 ? 300 : 299);
    // Open while the forger works: the forged datagrams end nothing either.
    if (step == 4) {
      EXPECT_TRUE(m.peers.client->isOpen());
    }
  }
  EXPECT_TRUE(m.peers.client->isOpen());
  m.clock->advance(1);
  ASSERT_TRUE(waitUntil([&] { return m.peers.client->isClosed(); }, 2000));
  // Only the genuine packet was queued, once.
  std::vector<uint8_t> b(10);
  IBuffer in(b.data(), b.size());
  uint16_t tag = 0;
  EXPECT_EQ(Framing::SUCCESS, m.peers.client->recv(in, tag, 0, nullptr));
  IBuffer again(b.data(), b.size());
  EXPECT_EQ(Framing::CLOSED, m.peers.client->recv(again, tag, 0, nullptr));
}

// On the real clock and its timers, with short values: the first receipt ends the start's long
// grace, then silence for the time-out closes.
TEST_F(PacketFramingKeepAliveTest, RealTimeSilenceClosesAfterTheTimeOut) {
  configure(100, 300);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, {9}));
  ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_CLIENT, 1, 2000));
  peers.proxy.setSilent(true);
  ASSERT_TRUE(waitUntil([&] { return peers.client->isClosed(); }, 3000));
  const double after = seconds(SteadyClock::now() - lastForwardedToClient(peers.proxy));
  // The deadline counts in whole milliseconds of the clock: up to one before the time-out's end.
  EXPECT_GE(after, 0.299);
  EXPECT_LE(after, 1.5);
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

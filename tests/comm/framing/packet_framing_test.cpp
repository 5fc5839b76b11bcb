// Two packet framings over UDP on loopback, the client and the device, through a lossy proxy.
#include "comm/framing/packet_framing.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::FramingPeers;
using test::FramingResponder;
using test::LossyUdpProxy;
using test::sendBytes;
using test::waitUntil;
typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// The answer of the test device: the request backwards.
std::vector<uint8_t> reversed(const std::vector<uint8_t>& request) {
  return std::vector<uint8_t>(request.rbegin(), request.rend());
}

struct Chunk {
  Framing::result_t result;
  uint16_t tag;
  uint16_t sequence;
  std::vector<uint8_t> bytes;
};

Chunk receive(Framing& framing, size_t capacity, int msecWait) {
  std::vector<uint8_t> buffer(capacity);
  IBuffer in(buffer.data(), buffer.size());
  Chunk p{Framing::ERR, 0, 0, {}};
  p.result = framing.recv(in, p.tag, msecWait, &p.sequence);
  p.bytes.assign(buffer.begin(), buffer.begin() + in.used());
  return p;
}

// The client's datagrams on a tag, opened with the device's keys.
std::vector<test::Opened> sentByClient(const LossyUdpProxy& proxy, uint16_t tag) {
  std::vector<test::Opened> out;
  for (const LossyUdpProxy::Datagram& d : proxy.captured(LossyUdpProxy::TO_SERVER)) {
    test::Opened o = test::openDatagram(d.bytes, true);
    if (o.ok && o.tag == tag) out.push_back(o);
  }
  return out;
}

// n attempts of one request: one sequence number, retransmission counts 0, 1, 2, ...
void expectAttempts(const std::vector<test::Opened>& requests, size_t n) {
  ASSERT_EQ(n, requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[0].sequence, requests[i].sequence);
    EXPECT_EQ(i, requests[i].retransmission);
    EXPECT_EQ(requests[0].data, requests[i].data);
  }
}

// A notification as devices send it: a NOTIFY payload outside the data cipher.
std::vector<uint8_t> notificationDatagram(uint32_t code) {
  Packet packet(2, Header::DATA, TSI{0x1111, 0x2222, 0x3333}, 77, 0);
  EXPECT_TRUE(packet.insertPayload(std::make_shared<PayloadNotify>(code, 0, nullptr)));
  EXPECT_TRUE(packet.encode());
  const OBufferOwner* out = packet.getOBuffer();
  return std::vector<uint8_t>(out->start(), out->start() + out->used());
}

class PacketFramingTest : public ::testing::Test {
 protected:
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedConfigurationLocated located_;
};

TEST_F(PacketFramingTest, SendRecvGetsTheDevicesReply) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  EXPECT_EQ(FramingCodes::CONNECT_UDP_LAN, peers.client->framingType());
  FramingResponder device(peers.device, reversed);
  std::vector<uint8_t> buffer = pattern(1000, 3);
  buffer.resize(2000);
  size_t received = 0;
  ASSERT_EQ(Framing::SUCCESS, peers.client->sendRecv(buffer.data(), buffer.size(), 1000, received, 3000, 500));
  ASSERT_EQ(1000u, received);
  const std::vector<uint8_t> want = reversed(pattern(1000, 3));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin()));
}

TEST_F(PacketFramingTest, TwoDroppedRequestsSucceedOnTheThirdWithOneSequence) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  FramingResponder device(peers.device, reversed);
  peers.proxy.dropNext(LossyUdpProxy::TO_SERVER, 2);
  std::vector<uint8_t> buffer = pattern(1000, 9);
  buffer.resize(1500);
  size_t received = 0;
  ASSERT_EQ(Framing::SUCCESS, peers.client->sendRecv(buffer.data(), buffer.size(), 1000, received, 5000, 200));
  EXPECT_EQ(1000u, received);
  const std::vector<test::Opened> requests = sentByClient(peers.proxy, 0);
  expectAttempts(requests, 3);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(pattern(1000, 9), requests[0].data);
}

// Runs one exchange of the client on a thread of its own while this one moves the manual clock
// in steps of 10 ms, the proxy flushed after each; its result and the manual milliseconds it
// took. A step is taken only while the exchange waits on the clock: a timer its own thread armed
// still waits (the framings' timers, armed and gone on their own, do not count), so a slow
// exchange thread never finds more time gone than it waited for.
std::pair<Framing::result_t, int64_t> exchangeOnManualClock(test::ManualClock& clock,
                                                            FramingPeers& peers,
                                                            std::vector<uint8_t>& buffer,
                                                            size_t length, size_t& received,
                                                            int msecWait, int msecXmit) {
  const auto start = clock.now();
  std::promise<std::thread::id> started;
  std::future<std::thread::id> startedOn = started.get_future();
  auto exchanged = std::async(std::launch::async, [&] {
    started.set_value(std::this_thread::get_id());
    const Framing::result_t r =
        peers.client->sendRecv(buffer.data(), buffer.size(), length, received, msecWait, msecXmit);
    return std::make_pair(r, clock.now());
  });
  const std::thread::id thread = startedOn.get();
  const auto returned = [&] {
    return exchanged.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  };
  const std::chrono::milliseconds within(std::max(msecWait, 0) + 10);
  for (int i = 0; i < 100000 && !returned(); ++i) {
    // Bounded: an exchange that neither waits nor returns in time shows in its result.
    (void)waitUntil([&] { return clock.lastArmedFrom(thread, within) != 0 || returned(); }, 5000);
    if (returned()) break;
    clock.advance(10);
    EXPECT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_SERVER));
  }
  const auto [result, end] = exchanged.get();
  return {result, std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()};
}

TEST_F(PacketFramingTest, SilentDeviceGetsFiveAttemptsInFiveSeconds) {
  auto clock = std::make_shared<test::ManualClock>();
  const test::ManualClockSweep sweep(clock);
  FramingPeers peers(1, "127.0.0.1", true, clock);
  ASSERT_TRUE(peers.waitChosen(2000));
  peers.proxy.setSilent(true);
  std::vector<uint8_t> buffer = pattern(100, 1);
  size_t received = 0;
  const auto [result, ms] = exchangeOnManualClock(*clock, peers, buffer, 100, received, 5000, 1000);
  EXPECT_EQ(Framing::NONE_AVAIL, result);
  EXPECT_NEAR(5.0, ms / 1000.0, 0.2);
  EXPECT_EQ(0u, received);
  ASSERT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_SERVER));
  expectAttempts(sentByClient(peers.proxy, 0), 5);
}

TEST_F(PacketFramingTest, WithoutAUsableIntervalTheRequestGoesOnce) {
  auto clock = std::make_shared<test::ManualClock>();
  const test::ManualClockSweep sweep(clock);
  FramingPeers peers(1, "127.0.0.1", true, clock);
  ASSERT_TRUE(peers.waitChosen(2000));
  peers.proxy.setSilent(true);
  for (int xmit : {0, -5, 1200}) {
    peers.proxy.clearCaptured();
    std::vector<uint8_t> buffer = pattern(50, 2);
    size_t received = 0;
    const auto [result, ms] = exchangeOnManualClock(*clock, peers, buffer, 50, received, 800, xmit);
    EXPECT_EQ(Framing::NONE_AVAIL, result);
    EXPECT_NEAR(0.8, ms / 1000.0, 0.2) << xmit;
    ASSERT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_SERVER));
    EXPECT_EQ(1u, sentByClient(peers.proxy, 0).size()) << xmit;
  }
}

TEST_F(PacketFramingTest, AcknowledgementLengthensTheExchange) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  peers.proxy.setFaults(LossyUdpProxy::TO_SERVER, LossyUdpProxy::Faults{1.0, 0, 0, 0, 0});
  Clock::time_point acked;
  std::thread device([&] {
    // The third attempt is on its way: the device says it is working on the request.
    ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_SERVER, 3, 3000));
    acked = Clock::now();
    peers.proxy.injectToClient(notificationDatagram(3));
  });
  std::vector<uint8_t> buffer = pattern(20, 2);
  size_t received = 0;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(Framing::NONE_AVAIL, peers.client->sendRecv(buffer.data(), buffer.size(), 20, received, 1000, 250));
  device.join();
  const double total = secondsSince(start);
  EXPECT_GT(total, 1.4);
  EXPECT_NEAR(1.0, std::chrono::duration<double>(Clock::now() - acked).count(), 0.2);
}

TEST_F(PacketFramingTest, BusyNotificationEndsTheExchangeWithItsCode) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  peers.proxy.setSilent(true);
  std::thread device([&] {
    ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_SERVER, 1, 3000));
    peers.proxy.injectToClient(notificationDatagram(0x8009));
  });
  std::vector<uint8_t> buffer = pattern(20, 2);
  size_t received = 0;
  EXPECT_EQ(Framing::NOTIFICATION, peers.client->sendRecv(buffer.data(), buffer.size(), 20, received, 3000, 1000));
  device.join();
  ASSERT_EQ(4u, received);
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x00, 0x80, 0x09}), std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4));
}

TEST_F(PacketFramingTest, TagsReachTheInputQueueOrAreRefused) {
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::FRAMING, LogMask::ERR | LogMask::TRACE, __FILE__, __LINE__);
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  struct Case {
    uint16_t tag;
    bool internal;
    Framing::result_t sent;
    bool arrives;
  };
  const Case cases[] = {
      {0, false, Framing::SUCCESS, true},       {0xF000, false, Framing::SUCCESS, true},
      {0x2000, true, Framing::SUCCESS, true},   {0x1234, true, Framing::SUCCESS, false},
      {5, false, Framing::SEND_FAIL, false},    {0xFFFF, false, Framing::SUCCESS, true},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = pattern(30, static_cast<uint8_t>(c.tag));
    EXPECT_EQ(c.sent, sendBytes(*peers.client, bytes, c.tag, c.internal)) << c.tag;
    if (c.arrives) {
      const Chunk p = receive(*peers.device, 100, 2000);
      ASSERT_EQ(Framing::SUCCESS, p.result) << c.tag;
      EXPECT_EQ(c.tag, p.tag);
      EXPECT_EQ(bytes, p.bytes);
    }
  }
  EXPECT_TRUE(log->waitFor("(client) Invalid TAG:5"));
  // The stream tag went to the device's stream manager, made for it.
  EXPECT_TRUE(waitUntil([&] { return peers.device->existingStreamManager() != nullptr; }, 2000));
  // Nothing else came in, and both framings still carry data both ways.
  EXPECT_EQ(Framing::NONE_AVAIL, receive(*peers.device, 100, 200).result);
  EXPECT_TRUE(peers.client->isOpen());
  EXPECT_EQ(Framing::SUCCESS, sendBytes(*peers.device, pattern(5, 1), 0, false));
  EXPECT_EQ(Framing::SUCCESS, receive(*peers.client, 100, 2000).result);
}

TEST_F(PacketFramingTest, InvalidTagIsReportedUntilASendSucceeds) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*peers.client, pattern(4, 0), 5, false));
  EXPECT_EQ(Framing::SEND_FAIL, peers.client->getReceiveStatus(0));
  EXPECT_EQ(Framing::SUCCESS, sendBytes(*peers.client, pattern(4, 0), 0, false));
  EXPECT_EQ(Framing::NONE_AVAIL, peers.client->getReceiveStatus(0));
}

TEST_F(PacketFramingTest, LongPacketComesInChunksWithOneTagAndSequence) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  const std::vector<uint8_t> bytes = pattern(3000, 5);
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.client, bytes, 0xF001, false));
  std::vector<uint8_t> joined;
  uint16_t sequence = 0;
  for (int i = 0; i < 3; ++i) {
    const Chunk p = receive(*peers.device, 1000, 2000);
    ASSERT_EQ(Framing::SUCCESS, p.result);
    EXPECT_EQ(1000u, p.bytes.size());
    EXPECT_EQ(0xF001, p.tag);
    if (i == 0) sequence = p.sequence;
    EXPECT_EQ(sequence, p.sequence);
    joined.insert(joined.end(), p.bytes.begin(), p.bytes.end());
  }
  EXPECT_EQ(bytes, joined);
  EXPECT_EQ(Framing::NONE_AVAIL, receive(*peers.device, 1000, 100).result);
}

// Datagrams are taken into a buffer of the receiving thread, not the framing's: the largest a
// UDP datagram carries arrives whole, beside small ones sent back to back with it.
TEST_F(PacketFramingTest, DatagramsOfAnySizeArriveWhole) {
  FramingPeers peers(FramingPeers::kDirect);
  ASSERT_TRUE(peers.waitChosen(2000));
  const size_t sizes[] = {1, 60000, 1400, 65000, 7};
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.client, pattern(sizes[i], static_cast<uint8_t>(i)), 0xF001, false))
        << sizes[i];
  }
  for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    const Chunk p = receive(*peers.device, 65536, 2000);
    ASSERT_EQ(Framing::SUCCESS, p.result) << sizes[i];
    EXPECT_EQ(pattern(sizes[i], static_cast<uint8_t>(i)), p.bytes) << sizes[i];
  }
}

TEST_F(PacketFramingTest, ExchangesSurviveALossyReorderingLink) {
  FramingPeers peers(20260101);
  ASSERT_TRUE(peers.waitChosen(2000));
  FramingResponder device(peers.device, reversed);
  const LossyUdpProxy::Faults faults{0.25, 0, 8, 0.2, 40};
  peers.proxy.setFaults(LossyUdpProxy::TO_SERVER, faults);
  peers.proxy.setFaults(LossyUdpProxy::TO_CLIENT, faults);
  for (uint8_t i = 0; i < 25; ++i) {
    std::vector<uint8_t> buffer = pattern(200 + i, i);
    buffer.resize(1000);
    size_t received = 0;
    ASSERT_EQ(Framing::SUCCESS, peers.client->sendRecv(buffer.data(), buffer.size(), 200 + i, received, 8000, 60))
        << int(i);
    const std::vector<uint8_t> want = reversed(pattern(200 + i, i));
    ASSERT_EQ(want.size(), received);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buffer.begin())) << int(i);
  }
  size_t dropped = 0;
  for (const LossyUdpProxy::Datagram& d : peers.proxy.captured()) dropped += d.dropped;
  EXPECT_GT(dropped, 0u);
}

TEST_F(PacketFramingTest, MappedAddressIsSentToAsIpv4) {
  FramingPeers peers(1, "::ffff:127.0.0.1");
  ASSERT_TRUE(peers.waitChosen(2000));
  EXPECT_EQ(boost::asio::ip::make_address("127.0.0.1"), peers.clientTr->peerEndpoint().address());
  FramingResponder device(peers.device, reversed);
  std::vector<uint8_t> buffer = pattern(10, 1);
  size_t received = 0;
  EXPECT_EQ(Framing::SUCCESS, peers.client->sendRecv(buffer.data(), buffer.size(), 10, received, 3000, 500));
  EXPECT_EQ(10u, received);
}

TEST_F(PacketFramingTest, ClosingTwiceTellsTheDeviceOnceAndDrainsTheQueue) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, pattern(10, 1), 0, false));
  ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, pattern(12, 2), 0xF000, false));
  // Both in the client's input queue: forwarded by the proxy is not yet handled by the framing.
  ASSERT_TRUE(waitUntil([&] { return peers.client->inputWaiting() == 2; }, 5000));
  EXPECT_EQ(Framing::CLOSED, peers.client->framingClose());
  EXPECT_EQ(Framing::CLOSED, peers.client->framingClose());
  EXPECT_TRUE(waitUntil([&] { return peers.client->isClosed(); }, 2000));
  // What had arrived is still read, the rest of the first packet in a second chunk.
  Chunk first = receive(*peers.client, 6, 0);
  EXPECT_EQ(Framing::SUCCESS, first.result);
  EXPECT_EQ(Framing::SUCCESS, receive(*peers.client, 100, 0).result);
  const Chunk second = receive(*peers.client, 100, 0);
  EXPECT_EQ(Framing::SUCCESS, second.result);
  EXPECT_EQ(0xF000, second.tag);
  EXPECT_EQ(Framing::CLOSED, receive(*peers.client, 100, 500).result);
  EXPECT_EQ(Framing::SEND_FAIL, sendBytes(*peers.client, pattern(3, 3), 0, false));

  // Each close sends before it returns: every command sent is at the proxy now.
  ASSERT_TRUE(peers.proxy.flush(LossyUdpProxy::TO_SERVER));
  const std::vector<test::Opened> control = sentByClient(peers.proxy, PacketFraming::kControlTag);
  size_t closedCommands = 0;
  for (const test::Opened& o : control)
    closedCommands += o.data == std::vector<uint8_t>{0, 0, 0, PacketFraming::UDT_CLOSED};
  EXPECT_EQ(1u, closedCommands);
}

// The device's last owner goes while stream packets arrive: the receive path may hold the last
// share, and whichever thread releases it closes the framing. Repeated, since the receive path's
// share is held only briefly; each round's framing must be gone within a bound, not hang.
TEST_F(PacketFramingTest, LastOwnerDroppedWhileStreamPacketsArriveEndsWithoutHanging) {
  constexpr int kRounds = 60;
  const std::vector<uint8_t> segment = pattern(40, 9);
  for (int round = 0; round < kRounds; ++round) {
    FramingPeers peers(static_cast<uint32_t>(round + 1));
    ASSERT_TRUE(peers.waitChosen(5000));
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      while (!stop) (void)sendBytes(*peers.client, segment, 0x1001, true);
    });
    ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_SERVER, 20 + round % 7 * 10, 5000));
    const std::weak_ptr<PacketFraming> object = peers.device->weak_from_this();
    peers.device.reset();
    const bool gone = waitUntil([&] { return object.expired(); }, 5000);
    stop = true;
    flood.join();
    ASSERT_TRUE(gone) << "round " << round << ": the device framing is still held";
  }
}

// A host replays five genuine datagrams on a tag nobody reads, with the proxy's own source
// address (no keys needed): the client's input queue stays within its bound, the drops are
// logged at most once a second, and exchanges on tag 0 go on completing meanwhile.
TEST_F(PacketFramingTest, ReplayedDatagramsStayWithinTheInputBoundAndExchangesGoOn) {
  test::ScopedCaptureLog log;
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  constexpr uint16_t kUnreadTag = 0x0200;
  for (uint8_t i = 0; i < 5; ++i) ASSERT_EQ(Framing::SUCCESS, sendBytes(*peers.device, pattern(300, i), kUnreadTag, true));
  ASSERT_TRUE(peers.proxy.waitForCount(LossyUdpProxy::TO_CLIENT, 5, 2000));
  std::vector<std::vector<uint8_t>> genuine;
  for (const LossyUdpProxy::Datagram& d : peers.proxy.captured(LossyUdpProxy::TO_CLIENT))
    if (test::openDatagram(d.bytes, false).tag == kUnreadTag) genuine.push_back(d.bytes);
  ASSERT_EQ(genuine.size(), 5u);

  FramingResponder responder(peers.device, reversed);
  const Clock::time_point start = Clock::now();
  std::atomic<bool> stop{false};
  // Paced by what the client took in (queued or dropped), not by time: a burst waits until the
  // client has handled most of the one before, so that what is tested is its queue, not a socket
  // buffer that overflows and loses the answers on a loaded machine. The wait is bounded, so a
  // replay the socket lost cannot stop the pace.
  const auto handled = [&] { return peers.client->inputWaiting() + peers.client->inputDropped(); };
  std::thread replay([&] {
    constexpr size_t kBurst = 32;
    for (size_t n = 0; !stop && n < 2000000;) {
      const unsigned long long before = handled();
      for (size_t i = 0; i < kBurst; ++i, ++n)
        peers.proxy.injectToClient(genuine[n % genuine.size()]);
      (void)waitUntil([&] { return stop || handled() + kBurst / 4 >= before + kBurst; }, 1000);
    }
  });
  EXPECT_TRUE(waitUntil([&] { return peers.client->inputDropped() > 1000; }, 20000));
  size_t completed = 0;
  for (uint8_t i = 0; i < 10; ++i) {
    std::vector<uint8_t> buffer = pattern(50, i);
    buffer.resize(1000);
    size_t received = 0;
    if (peers.client->sendRecv(buffer.data(), buffer.size(), 50, received, 3000, 500) == Framing::SUCCESS &&
        std::vector<uint8_t>(buffer.begin(), buffer.begin() + received) == reversed(pattern(50, i)))
      ++completed;
  }
  stop = true;
  replay.join();
  const double seconds = secondsSince(start);
  EXPECT_EQ(completed, 10u);
  EXPECT_LE(peers.client->inputWaiting(), FramingInput::kMaxWaiting);
  const size_t reports = log->count("input queue full (1024 packets waiting)");
  EXPECT_GE(reports, 1u);
  EXPECT_LE(static_cast<double>(reports), seconds + 1);
}

TEST_F(PacketFramingTest, CarrierFailureWakesABlockedReceiverAtOnce) {
  FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(2000));
  Framing::result_t result = Framing::ERR;
  Clock::time_point returned;
  std::thread reader([&] {
    result = receive(*peers.client, 100, 10000).result;
    returned = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reader is waiting
  const Clock::time_point failed = Clock::now();
  peers.clientTr->trClose();
  reader.join();
  EXPECT_EQ(Framing::CLOSED, result);
  EXPECT_LT(std::chrono::duration<double>(returned - failed).count(), 1.0);
  EXPECT_TRUE(waitUntil([&] { return peers.client->isClosed(); }, 1000));
}

}  // namespace
}  // namespace trelk

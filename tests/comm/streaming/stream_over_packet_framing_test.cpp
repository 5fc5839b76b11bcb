// Streams between two packet framings on loopback, directly and through the lossy UDP proxy.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/optional.hpp>
#include <gsl/span>
#include <gtest/gtest.h>

#include "comm/handshake/crypto_helper.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/framing_stream_manager_c.h"
#include "comm/streaming/streamc.h"
#include "comm/streaming/streamc_error.h"
#include "support/log_levels.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/manual_clock.h"
#include "support/shared_io_drain.h"
#include "support/stream_rig.h"
#include "support/streamc_access.h"
#include "support/thread_registry.h"
#include "util/trelk_error.h"

namespace trelk {
namespace {

using test::IoResult;
using test::LossyUdpProxy;
using test::Result;
using test::StreamCAccess;
using test::waitUntil;

// The WINDOW of one captured datagram, read with the receiving side's keys; empty when it has
// none or does not open.
std::vector<uint8_t> windowOf(const LossyUdpProxy::Datagram& d, uint16_t* tag) {
  std::vector<uint8_t> copy(d.bytes);
  std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(copy.data(), copy.size()));
  if (!packet->isHeaderValid()) return {};
  if (tag) *tag = packet->tag();
  std::shared_ptr<CryptoHelper> helper = test::mirroredCrypto(d.direction == LossyUdpProxy::TO_CLIENT);
  if (!helper->decryptOne(packet)) return {};
  auto window = packet->payloads().getPayloadTyped<PayloadWindow>(Payload::WINDOW);
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (!window || !window->getWindowInfo(bytes, n)) return {};
  return std::vector<uint8_t>(bytes, bytes + n);
}

// Datagrams of one direction on a tag.
size_t countOnTag(const LossyUdpProxy& proxy, LossyUdpProxy::Direction direction, uint16_t tag) {
  size_t n = 0;
  for (const auto& d : proxy.captured(direction)) {
    uint16_t t = 0;
    std::vector<uint8_t> copy(d.bytes);
    std::shared_ptr<Packet> packet = Packet::create(gsl::span<uint8_t>(copy.data(), copy.size()));
    if (packet->isHeaderValid()) t = packet->tag();
    n += t == tag;
  }
  return n;
}

class StreamOverPacketFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigurationAccess::markLocated();
    test::ConfigurationAccess::resetToDefaults();
    test::logOnly(LogMask::FATAL | LogMask::ERR | LogMask::WARN);
    configure();
    clock_ = makeClock();
    peers_ = std::make_unique<test::FramingPeers>(28, "127.0.0.1", true, clock_);
    ASSERT_TRUE(peers_->waitChosen(5000));
  }
  void TearDown() override {
    for (auto& w : made_) {
      if (auto s = w.lock()) s->release();
    }
    peers_.reset();
    for (auto& w : made_) {
      EXPECT_TRUE(waitUntil(
          [&] {
            idle();
            return w.expired();
          },
          5000));
    }
    idle();
    test::ConfigurationAccess::resetToDefaults();
  }
  // Settings of the test, before the framings are made.
  virtual void configure() {}
  // The clock both framings and their streams run on.
  virtual std::shared_ptr<Clock> makeClock() { return realClock(); }
  // Called while the teardown waits for the streams to go.
  virtual void idle() {}
  template <typename S>
  std::shared_ptr<S> keep(std::shared_ptr<S> s) {
    std::lock_guard<std::mutex> lock(madeMutex_);  // an open on a thread of its own keeps too
    if (s) made_.push_back(std::static_pointer_cast<StreamingInterface>(s));
    return s;
  }
  std::pair<std::shared_ptr<StreamingInterface>, std::shared_ptr<StreamC>> openPair(
      std::shared_ptr<FramingStreamConfig> config, uint16_t tag = 0x1001) {
    std::shared_ptr<StreamC> peer =
        keep(StreamCAccess::passive(peers_->device, tag, *config, clock_));
    std::shared_ptr<StreamingInterface> local =
        keep(peers_->client->getStreamManager()->open(peers_->client, config, 8000));
    EXPECT_TRUE(local);
    if (local) {
      EXPECT_TRUE(waitUntil([&] { return peer->isOpen(); }, 5000));
    }
    return {local, peer};
  }

  test::ScopedCaptureLog capture_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<test::FramingPeers> peers_;
  std::mutex madeMutex_;
  std::vector<std::weak_ptr<StreamingInterface>> made_;
};

TEST_F(StreamOverPacketFraming, TenMegabytesEachWayWithTheDefaults) {
  auto config = test::defaultStreamConfig();
  EXPECT_EQ(config->recvPacketSize, 1400);
  EXPECT_EQ(config->recvWinSize, 1000);
  EXPECT_EQ(config->maxRetrans, 12);
  EXPECT_EQ(config->timeoutMsec, 1000);
  auto [local, peer] = openPair(config);
  ASSERT_TRUE(local && peer);
  test::expectBothWays(local, peer, 10 * 1024 * 1024, 120);
}

// A data datagram with a whole segment and four SACK pairs fits the UDP payload of a 1500-byte
// link over IPv6 (1452 bytes) in both directions: a larger one is cut into IP fragments, a lost
// fragment loses the datagram, and the fragments left waiting for it fill the receiver's
// reassembly memory until every datagram of the link is dropped for half a minute.
TEST_F(StreamOverPacketFraming, DataDatagramsFitA1500ByteLinkWithTheDefaults) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  // Gaps both ways, so that data packets carry SACK pairs.
  peers_->proxy.setFaults(LossyUdpProxy::TO_SERVER, LossyUdpProxy::Faults{0.1, 0, 0, 0.1, 5});
  peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, LossyUdpProxy::Faults{0.1, 0, 0, 0.1, 5});
  test::expectBothWays(local, peer, 512 * 1024, 60);
  for (const auto direction : {LossyUdpProxy::TO_SERVER, LossyUdpProxy::TO_CLIENT}) {
    size_t largest = 0;
    for (const auto& d : peers_->proxy.captured(direction)) largest = std::max(largest, d.bytes.size());
    EXPECT_LE(largest, 1452u) << (direction == LossyUdpProxy::TO_SERVER ? "toward the device" : "toward the client");
    EXPECT_GE(largest, 1300u) << "segments as large as fit";
  }
}

// Data arrives by a direct call from the receive completion; still no read or write completes in
// the thread while it is inside the call that started it.
TEST_F(StreamOverPacketFraming, NoCallbackRunsInsideTheCallThatStartedIt) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  static thread_local bool inside = false;
  std::atomic<int> nested{0};
  std::atomic<int> reads{0}, writes{0};
  const std::vector<uint8_t> chunk(3000, 7);
  std::vector<uint8_t> buffer(4096);
  size_t received = 0;
  constexpr int kRounds = 50;
  for (int i = 0; i < kRounds; ++i) {
    test::Result<size_t> written, read;
    inside = true;
    local->asyncWriteAll(chunk.data(), chunk.size(), [&](const boost::system::error_code&, size_t n) {
      if (inside) ++nested;
      ++writes;
      written.set(n);
    });
    inside = false;
    ASSERT_TRUE(written.wait(5000));
    while (received < static_cast<size_t>(i + 1) * chunk.size()) {
      test::Result<size_t> one;
      inside = true;
      peer->asyncReadSome(buffer.data(), buffer.size(), [&](const boost::system::error_code&, size_t n) {
        if (inside) ++nested;
        ++reads;
        one.set(n);
      });
      inside = false;
      ASSERT_TRUE(one.wait(5000));
      ASSERT_GT(one.get(), 0u);
      received += one.get();
    }
  }
  EXPECT_EQ(nested.load(), 0);
  EXPECT_EQ(writes.load(), kRounds);
  EXPECT_GE(reads.load(), kRounds);
}

TEST_F(StreamOverPacketFraming, BlackHoleMidTransferAbortsAndTheDeviceSeesTheReset) {
  auto config = test::defaultStreamConfig();
  config->maxRetrans = 3;
  config->timeoutMsec = 200;
  auto [local, peer] = openPair(config);
  ASSERT_TRUE(local && peer);
  uint8_t buffer[100];
  Result<IoResult> read;
  local->asyncReadSome(buffer, sizeof buffer, [&](const boost::system::error_code& e, size_t c) { read.set(IoResult{e, c}); });
  const std::vector<uint8_t> data = test::patternBytes(4 * 1024 * 1024, 13);
  // The device reads: without acknowledge-on-receipt only what it has read is acknowledged.
  auto reader = std::make_shared<test::HashingReader>(peer, data.size());
  reader->start();
  Result<IoResult> written;
  local->asyncWriteAll(data.data(), data.size(), [&](const boost::system::error_code& e, size_t c) { written.set(IoResult{e, c}); });
  // Mid-transfer, nothing the device sends arrives any more.
  ASSERT_TRUE(peers_->proxy.waitForCount(LossyUdpProxy::TO_SERVER, 200, 10000));
  peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, LossyUdpProxy::Faults{1.0, 0, 0, 0, 0});
  ASSERT_TRUE(read.wait(90000));
  EXPECT_EQ(&read.get().error.category(), &get_streamc_error_category());
  EXPECT_NE(read.get().error.value(), 0);
  Result<boost::system::error_code> closed;
  local->asyncClose([&](const boost::system::error_code& e) { closed.set(e); });
  ASSERT_TRUE(closed.wait(5000));
  EXPECT_EQ(closed.get().value(), 31);
  EXPECT_EQ(&closed.get().category(), &TrelkErrorCategoryContainer::category());
  // The reset may wait behind a window of data in the device's socket, which a sanitized build
  // on a loaded machine reads for seconds: the device has it once its socket is read.
  EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_SERVER));
  EXPECT_TRUE(peers_->waitSocketsRead(60000));
  EXPECT_TRUE(waitUntil([&] { return peer->isClosed(); }, 5000));
  EXPECT_EQ(StreamCAccess::block(*peer).tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  ASSERT_TRUE(written.wait(5000));
  EXPECT_TRUE(written.get().error);
}

// The same framings on a manual clock: the streams' pulses and the open's wait run when the test
// moves the clock.
class ManualStreamOverPacketFraming : public StreamOverPacketFraming {
 protected:
  // Moves of the clock a transfer may take (a few times what it takes); the real bound of each
  // wait, which only a transfer that stopped short of its moves ever reaches.
  static constexpr int kOpenSteps = 1000;
  static constexpr int kLossAndReorderingSteps = 2000;
  static constexpr int kTenMegabyteSteps = 2000;
  static constexpr int kTransferSeconds = 120;

  void SetUp() override {
    StreamOverPacketFraming::SetUp();
    // The proxy's delays too are the manual clock's.
    peers_->proxy.setClock(manual_);
  }
  // A stream backing off at 5 % loss may leave the link silent for up to its longest
  // retransmission time-out; the keep-alive's own 13 s would end the framing under it when one
  // KEEP_ALIVE is lost. Here the streams are under test: the longest time-out the keep-alive takes.
  void configure() override {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(configkey::microKeepAliveTimeOut).setFromString("50000"));
  }
  std::shared_ptr<Clock> makeClock() override { return manual_; }
  void idle() override { manual_->runDue(); }

  // Runs `work` on a thread of its own while this one keeps time. While datagrams pass the proxy
  // or the streams move, the clock stands. Once nothing moves, not even after the proxy took what
  // was sent to it, the framings read their sockets and the shared pool ran what was posted, and
  // `waitsForTime` says a timer is what the work waits for, the clock goes to its next deadline (at
  // least kMinStepMs on; kIdleStepMs when none waits). False when `work` was not done within
  // `maxSteps` such moves; the framings are then closed, which ends it.
  bool driveWhile(std::function<void()> work, int maxSteps, std::function<bool()> waitsForTime) {
    constexpr auto kPoll = std::chrono::milliseconds(1);
    constexpr int kQuietPolls = 2;
    constexpr int64_t kMinStepMs = 20;
    constexpr int64_t kIdleStepMs = 50;
    auto done = std::async(std::launch::async, std::move(work));
    int steps = 0;
    int quiet = 0;
    uint64_t seen = moved();
    while (done.wait_for(kPoll) != std::future_status::ready) {
      if (moved() != seen) {
        seen = moved();
        quiet = 0;
        continue;
      }
      if (++quiet < kQuietPolls) continue;
      quiet = 0;
      // Nothing in flight before time moves: a step taken while an answer is still on its way
      // would fire a time-out the real link never sees, and enough of those end a stream. Every
      // datagram sent is past the proxy, read from the framings' sockets and handled on the pool;
      // twice over, since a handler may send again.
      bool still = true;
      for (int round = 0; round < 2 && still; ++round) {
        EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_SERVER));
        EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_CLIENT));
        // A window's burst may wait in a socket for many seconds in a sanitized, loaded build:
        // not read yet is not quiet yet, and the work's own bound ends a transfer that stalls.
        still = peers_->waitSocketsRead(1000);
        if (!still) break;
        EXPECT_TRUE(test::drainSharedIo(2));
        still = moved() == seen;
      }
      if (!still) {
        seen = moved();
        continue;
      }
      if (!waitsForTime()) continue;
      if (steps == maxSteps) break;
      ++steps;
      const int64_t next =
          std::chrono::duration_cast<std::chrono::milliseconds>(manual_->nextDeadline() - manual_->now()).count();
      manual_->advance(manual_->waiting() == 0 ? kIdleStepMs : std::max(next, kMinStepMs));
    }
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      done.get();
      return true;
    }
    ADD_FAILURE() << "still not done after " << maxSteps << " moves of the clock";
    (void)peers_->client->framingClose();
    (void)peers_->device->framingClose();
    done.get();
    return false;
  }
  // Datagrams the proxy saw, plus the streams' sequence numbers: changes whenever anything moves.
  uint64_t moved() {
    uint64_t n = peers_->proxy.count(LossyUdpProxy::TO_SERVER) + peers_->proxy.count(LossyUdpProxy::TO_CLIENT);
    for (const auto& stream : streams()) {
      const trelk_stream_tcb tcb = StreamCAccess::block(*stream).tcb;
      n += uint64_t{tcb.xmitFirst} + tcb.xmitLastSent + tcb.xmitSeq + tcb.recvNext + tcb.recvTop + tcb.recvMax;
    }
    return n;
  }
  // Some stream holds bytes its peer has not acknowledged: its transfer may wait for a time-out.
  bool unacknowledged() {
    for (const auto& stream : streams()) {
      const trelk_stream_tcb tcb = StreamCAccess::block(*stream).tcb;
      if (tcb.xmitFirst != tcb.xmitSeq) return true;
    }
    return false;
  }
  std::vector<std::shared_ptr<StreamC>> streams() {
    std::vector<std::shared_ptr<StreamC>> out;
    std::lock_guard<std::mutex> lock(madeMutex_);
    for (const auto& w : made_) {
      if (auto stream = std::dynamic_pointer_cast<StreamC>(w.lock())) out.push_back(stream);
    }
    return out;
  }
  // openPair, with the clock moved while the open waits on it.
  std::pair<std::shared_ptr<StreamingInterface>, std::shared_ptr<StreamC>> openPairDriven(
      std::shared_ptr<FramingStreamConfig> config) {
    std::pair<std::shared_ptr<StreamingInterface>, std::shared_ptr<StreamC>> pair;
    EXPECT_TRUE(driveWhile([&] { pair = openPair(config); }, kOpenSteps, [] { return true; }));
    return pair;
  }
  // n bytes each way at once, intact, with the clock moved while the transfer waits on it.
  bool bothWaysDriven(const std::shared_ptr<StreamingInterface>& local, const std::shared_ptr<StreamC>& peer,
                      size_t n, int maxSteps, double loss) {
    const bool done = driveWhile(
        [&] {
          SCOPED_TRACE(loss);  // the assertions run on the work's thread
          test::expectBothWays(local, peer, n, kTransferSeconds);
        },
        maxSteps, [&] { return unacknowledged(); });
    if (HasFailure()) {
      std::string logged;
      for (const auto& line : capture_->lines()) logged += line.text + "\n";
      ADD_FAILURE() << "at loss " << loss << ", logged:\n" << logged;
    }
    return done;
  }
  // Opens on the client on a thread of its own while this one moves the clock in steps of `step`
  // ms; the stream, and the manual milliseconds the open took.
  std::pair<std::shared_ptr<StreamingInterface>, int64_t> openWhileAdvancing(unsigned ms,
                                                                             int64_t step = 50) {
    const auto start = manual_->now();
    auto [stream, end] = test::runOnManualClockInSteps(
        *manual_,
        [&] {
          std::shared_ptr<StreamingInterface> opened = keep(peers_->client->getStreamManager()->open(
              peers_->client, test::defaultStreamConfig(), ms));
          return std::make_pair(opened, manual_->now());
        },
        step,
        [&] {
          // What the timers sent reaches the proxy, and its answer the framing, before time moves on.
          EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_SERVER));
          EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_CLIENT));
        });
    return {stream, std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()};
  }

  // Datagrams on the tag toward the device, once the proxy has taken all sent so far.
  size_t sentOnTag(uint16_t tag) {
    EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_SERVER));
    return countOnTag(peers_->proxy, LossyUdpProxy::TO_SERVER, tag);
  }

  const std::shared_ptr<test::ManualClock> manual_ = std::make_shared<test::ManualClock>();
};

TEST_F(ManualStreamOverPacketFraming, NoStreamOnTheDeviceIsAnsweredWithOneResetAndOpenEndsAtOnce) {
  auto [stream, ms] = openWhileAdvancing(8000);
  EXPECT_FALSE(stream);
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(capture_->waitFor("Can't open stream within 8000 ms"));
  ASSERT_TRUE(waitUntil([&] { return countOnTag(peers_->proxy, LossyUdpProxy::TO_CLIENT, 0x1001) == 1; }, 2000));
  for (const auto& d : peers_->proxy.captured(LossyUdpProxy::TO_CLIENT)) {
    uint16_t tag = 0;
    const std::vector<uint8_t> window = windowOf(d, &tag);
    if (tag != 0x1001) continue;
    trelk_win_info w;
    ASSERT_TRUE(trelk_stream_read_window(window.data(), static_cast<uint16_t>(window.size()), &w));
    EXPECT_NE(w.type & TRELK_WIN_RST, 0);
  }
  const size_t sent = sentOnTag(0x1001);
  manual_->advance(1300);
  EXPECT_EQ(sentOnTag(0x1001), sent);
}

TEST_F(ManualStreamOverPacketFraming, BlackHoleOpenGivesUpAfterEightSeconds) {
  peers_->proxy.setSilent(true);
  auto [stream, ms] = openWhileAdvancing(8000);
  EXPECT_FALSE(stream);
  // It gives up at its wait, within the step of the clock that passed it.
  EXPECT_GE(ms, 8000);
  EXPECT_LT(ms, 8050);
  EXPECT_TRUE(capture_->waitFor("Can't open stream within 8000 ms"));
  const size_t sent = sentOnTag(0x1001);
  EXPECT_GE(sent, 2u);
  manual_->advance(1300);
  EXPECT_EQ(sentOnTag(0x1001), sent);
}

TEST_F(ManualStreamOverPacketFraming, LossAndReorderingThroughTheProxyLeaveTheBytesIntact) {
  auto [local, peer] = openPairDriven(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  const LossyUdpProxy::Faults faults{0.02, 0, 2, 0.02, 20};
  peers_->proxy.setFaults(LossyUdpProxy::TO_SERVER, faults);
  peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, faults);
  EXPECT_TRUE(bothWaysDriven(local, peer, 2 * 1024 * 1024, kLossAndReorderingSteps, faults.drop));
}

TEST_F(ManualStreamOverPacketFraming, TenMegabytesEachWayIntactAtLossThroughTheProxy) {
  auto [local, peer] = openPairDriven(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  peers_->proxy.setCapture(false);
  // One after the other on the same pair: each share of loss from where the last left the window.
  for (double loss : {0.0, 0.02, 0.05}) {
    SCOPED_TRACE(loss);
    const LossyUdpProxy::Faults faults{loss, 0, 0, 0, 0};
    peers_->proxy.setFaults(LossyUdpProxy::TO_SERVER, faults);
    peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, faults);
    ASSERT_TRUE(bothWaysDriven(local, peer, 10 * 1024 * 1024, kTenMegabyteSteps, loss));
  }
}

// The keep-alive on its defaults (13 s): a stream in back-off may be all that crosses the framing.
class KeepAliveStreamOverPacketFraming : public ManualStreamOverPacketFraming {
 protected:
  void configure() override {}

  // The stream sequence number of a data segment the client sent; none for anything else.
  static boost::optional<uint32_t> dataSegmentOf(const std::vector<uint8_t>& bytes) {
    const test::Opened opened = test::openDatagram(bytes, true);
    if (!opened.ok || (opened.tag & 0xF000) != 0x1000 || opened.data.empty()) return boost::none;
    uint16_t tag = 0;
    const std::vector<uint8_t> window = windowOf(LossyUdpProxy::Datagram{LossyUdpProxy::TO_SERVER, bytes, {}, false, false}, &tag);
    trelk_win_info w;
    if (window.empty() || !trelk_stream_read_window(window.data(), static_cast<uint16_t>(window.size()), &w)) {
      return boost::none;
    }
    return w.seq;
  }
};

// An unlucky run on a 5 %-loss link with a round trip of 2.5 s: from the first transmission of
// one segment on, everything toward the device is lost until that segment's third resend. Only
// the stream's resends can end the device's silence (its framing ends after 13 s), so they must
// come often enough: with the longest time-out at a third of the keep-alive's (3, 4.3, 4.3 s)
// the third resend reaches the device 11.7 s after it last heard the client; with the time-out
// growing on by half (3, 4.5, 6.75 s) it would come after 14.3 s, too late.
TEST_F(KeepAliveStreamOverPacketFraming, AStreamBackingOffKeepsItsFramingThroughAnUnluckyRunOfLosses) {
  auto [local, peer] = openPairDriven(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  constexpr unsigned kDelayMs = 1250;
  // The round trip learned without loss first, so that the time-out is the round trip's (3 s).
  LossyUdpProxy::Faults faults{0, kDelayMs, kDelayMs, 0, 0};
  peers_->proxy.setFaults(LossyUdpProxy::TO_SERVER, faults);
  peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, faults);
  ASSERT_TRUE(bothWaysDriven(local, peer, 64 * 1024, kLossAndReorderingSteps, faults.drop));
  auto stream = std::dynamic_pointer_cast<StreamC>(local);
  const trelk_stream_s before = StreamCAccess::block(*stream);
  ASSERT_NEAR(before.tcb.rto, 3000, 100);  // the run's times above start from it
  faults.drop = 0.05;
  peers_->proxy.setFaults(LossyUdpProxy::TO_SERVER, faults);
  peers_->proxy.setFaults(LossyUdpProxy::TO_CLIENT, faults);

  struct Run {
    uint32_t segment = 0;
    unsigned lost = 3;
    std::atomic<unsigned> sent{0};
    std::atomic<bool> on{false};
  };
  auto run = std::make_shared<Run>();
  run->segment = before.tcb.xmitSeq;
  peers_->proxy.setDrop(LossyUdpProxy::TO_SERVER, [run](const std::vector<uint8_t>& bytes) {
    const boost::optional<uint32_t> segment = dataSegmentOf(bytes);
    if (segment && *segment == run->segment) run->on = ++run->sent <= run->lost;
    return run->on.load();
  });
  const std::vector<uint8_t> data = test::patternBytes(1000, 21);
  auto reader = std::make_shared<test::HashingReader>(peer, data.size());
  EXPECT_TRUE(driveWhile(
      [&] {
        reader->start();
        // What the device last hears before the run: a packet of the framing's own.
        ASSERT_EQ(test::sendBytes(*peers_->client, {1, 2, 3}), Framing::SUCCESS);
        Result<IoResult> written;
        local->asyncWriteAll(data.data(), data.size(),
                             [&](const boost::system::error_code& e, size_t c) { written.set(IoResult{e, c}); });
        ASSERT_TRUE(reader->done.wait(kTransferSeconds * 1000));
        ASSERT_TRUE(written.wait(kTransferSeconds * 1000));
      },
      kOpenSteps, [&] { return unacknowledged(); }));
  EXPECT_EQ(run->sent.load(), run->lost + 1);
  EXPECT_FALSE(reader->done.get().error);
  EXPECT_EQ(reader->hash(), test::fnv1a(data.data(), data.size()));
  EXPECT_TRUE(peers_->client->isOpen());
  EXPECT_TRUE(peers_->device->isOpen());
  EXPECT_TRUE(local->isOpen());
  EXPECT_TRUE(peer->isOpen());
}

TEST_F(StreamOverPacketFraming, FramingCloseEndsEveryStream) {
  std::vector<std::shared_ptr<StreamingInterface>> local;
  std::vector<std::shared_ptr<StreamC>> peers;
  for (uint16_t tag = 0x1001; tag <= 0x1003; ++tag) {
    auto [l, p] = openPair(test::defaultStreamConfig(), tag);
    ASSERT_TRUE(l && p);
    local.push_back(l);
    peers.push_back(p);
  }
  test::PendingReads reads(local);
  EXPECT_EQ(peers_->client->framingClose(), Framing::CLOSED);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(reads[i].wait(5000)) << i;
    EXPECT_EQ(&reads[i].get().error.category(), &get_streamc_error_category());
    EXPECT_NE(reads[i].get().error.value(), 0);
    EXPECT_EQ(StreamCAccess::block(*std::dynamic_pointer_cast<StreamC>(local[i])).tcb.streamState,
              static_cast<uint32_t>(ST_CLOSED_ABORTED));
  }
}

}  // namespace
}  // namespace trelk

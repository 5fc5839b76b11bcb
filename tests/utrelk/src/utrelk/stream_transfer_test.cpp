// Two engines over a lossy, reordering, duplicating link: every byte arrives, in order, once.
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"

namespace {

using trelk::test::fakePlatform;
using trelk::test::StreamPair;
using trelk::test::testConfig;

constexpr size_t kTransferBytes = 10 * 1024 * 1024;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// One side's application: writes its source as fast as the engine takes it, reads everything.
struct App {
  trelk_stream_s* block;
  const std::vector<uint8_t>* source;
  size_t written;
  std::vector<uint8_t> received;

  void step() {
    utrelk_stream_hint hint = UTRELK_HINT_OK;
    if (written < source->size() && utrelk_stream_is_writeable(block)) {
      written += utrelk_stream_write(block, source->data() + written, source->size() - written, &hint);
    }
    uint8_t buffer[8192];
    for (int i = 0; i < 64; ++i) {
      const size_t n = utrelk_stream_read_buf(block, buffer, sizeof buffer, &hint);
      if (n == 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
  }
};

enum class CloseOrder { InitiatorFirst, AnswererFirst };

class StreamTransfer : public ::testing::TestWithParam<std::tuple<bool, CloseOrder>> {
 protected:
  void SetUp() override {
    fakePlatform().reset();
    fakePlatform().captureLog = false;
    fakePlatform().recordSent = false;
  }
  void TearDown() override { fakePlatform().reset(); }

  // Moves kTransferBytes each way, then closes in the given order on a clean link.
  void transfer(StreamPair& pair, CloseOrder order) {
    const auto fromA = pattern(kTransferBytes, 1), fromB = pattern(kTransferBytes, 2);
    App a{&pair.a, &fromA, 0, {}}, b{&pair.b, &fromB, 0, {}};
    pair.open();
    const auto done = [&] { return a.received.size() >= fromB.size() && b.received.size() >= fromA.size(); };
    pair.run(3600 * 1000, done, [&] {
      a.step();
      b.step();
    });
    ASSERT_TRUE(done()) << "a got " << a.received.size() << ", b got " << b.received.size();
    EXPECT_TRUE(a.received == fromB);
    EXPECT_TRUE(b.received == fromA);
    EXPECT_GT(pair.a.stats.sentResentPackets + pair.b.stats.sentResentPackets, 0u);
    EXPECT_GT(pair.a.stats.sentResentPackets, 0u);
    EXPECT_GT(pair.b.stats.sentResentPackets, 0u);

    // The last acknowledgement of a LAST_ACK side is not repeated by anyone: the close runs clean.
    pair.link.loss = 0;
    pair.link.duplicate = 0;
    trelk_stream_s& first = order == CloseOrder::InitiatorFirst ? pair.a : pair.b;
    trelk_stream_s& second = order == CloseOrder::InitiatorFirst ? pair.b : pair.a;
    EXPECT_FALSE(utrelk_stream_close(&first));
    pair.run(10000, [&] { return second.tcb.streamState == ST_CLOSE_WAIT; }, [&] {
      a.step();
      b.step();
    });
    EXPECT_EQ(second.tcb.streamState, static_cast<uint32_t>(ST_CLOSE_WAIT));
    EXPECT_FALSE(utrelk_stream_close(&second));
    const auto closed = [&] { return utrelk_stream_is_closed(&pair.a) && utrelk_stream_is_closed(&pair.b); };
    pair.run(10000, closed, [&] {
      a.step();
      b.step();
    });
    EXPECT_EQ(pair.a.tcb.streamState, static_cast<uint32_t>(ST_CLOSED));
    EXPECT_EQ(pair.b.tcb.streamState, static_cast<uint32_t>(ST_CLOSED));
    EXPECT_EQ(a.received.size(), fromB.size()) << "nothing after the end";
  }
};

TEST_P(StreamTransfer, TenMegabytesEachWayUnderLossReorderingAndDuplicates) {
  const bool wsrf = std::get<0>(GetParam());
  StreamPair pair(testConfig(32, 1400, wsrf), testConfig(32, 1400, wsrf));
  pair.link.seed = wsrf ? 11 : 12;
  pair.link.loss = 0.05;
  pair.link.duplicate = 0.01;
  pair.link.latencyMs = 5;
  pair.link.jitterMs = 6;
  transfer(pair, std::get<1>(GetParam()));
  EXPECT_EQ(pair.a.tcb.cfg.enableWSRF, wsrf ? 1 : 0);
  EXPECT_EQ(fakePlatform().liveSegments, 0);
}

INSTANTIATE_TEST_SUITE_P(WsrfAndCloseOrder, StreamTransfer,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(CloseOrder::InitiatorFirst, CloseOrder::AnswererFirst)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Wsrf" : "NoWsrf") +
                                  (std::get<1>(info.param) == CloseOrder::InitiatorFirst ? "InitiatorCloses"
                                                                                         : "AnswererCloses");
                         });

// On a clean link nothing is marked lost and the window grows past its first four segments.
TEST_F(StreamTransfer, CleanLinkMarksNoLossAndTheWindowGrows) {
  for (const bool wsrf : {false, true}) {
    SCOPED_TRACE(wsrf);
    StreamPair pair(testConfig(256, 1400, wsrf), testConfig(256, 1400, wsrf));
    pair.link.latencyMs = 5;
    const auto fromA = pattern(2 * 1024 * 1024, 5), none = std::vector<uint8_t>{};
    App a{&pair.a, &fromA, 0, {}}, b{&pair.b, &none, 0, {}};
    pair.open();
    pair.run(600 * 1000, [&] { return b.received.size() >= fromA.size(); }, [&] {
      a.step();
      b.step();
    });
    EXPECT_TRUE(b.received == fromA);
    EXPECT_EQ(pair.a.stats.reorderedOrLostPackets, 0u);
    EXPECT_EQ(pair.a.stats.sentResentPackets, 0u);
    EXPECT_GT(pair.a.tcb.flightSizeStat.max, 64u);
  }
}

// Acknowledgements forged one past the last segment sent, while a segment waits queued, change
// nothing: that segment is still sent and the data arrives intact. A segment waits queued when the
// credit is short as a repair ends, after losses: hence the heavy loss.
TEST_F(StreamTransfer, ForgedAcksPastTheLastSentSegmentLoseNothing) {
  StreamPair pair(testConfig(16, 1400, true), testConfig(16, 1400, true));
  pair.link.seed = 5;
  pair.link.loss = 0.30;
  pair.link.jitterMs = 4;
  size_t forged = 0;
  pair.tamper = [&](const trelk_stream_s* to, trelk_win_info& w) {
    const trelk_stream_tcb& tcb = to->tcb;
    if (tcb.streamState == ST_OPEN && w.ack == tcb.xmitLastSent && tcb.xmitSeq > tcb.xmitLastSent) {
      w.ack = tcb.xmitLastSent + 1;
      ++forged;
    }
  };
  transfer(pair, CloseOrder::InitiatorFirst);
  EXPECT_GT(forged, 10u);
}

// One side sends `bytes`, the other only reads; true once all arrived intact.
bool oneWay(StreamPair& pair, size_t bytes, uint64_t ms) {
  const auto fromA = pattern(bytes, 7), none = std::vector<uint8_t>{};
  App a{&pair.a, &fromA, 0, {}}, b{&pair.b, &none, 0, {}};
  pair.open();
  pair.run(ms, [&] { return b.received.size() >= fromA.size() || utrelk_stream_is_closed(&pair.a); }, [&] {
    a.step();
    b.step();
  });
  return b.received == fromA;
}

// Reordering is not loss: jitter of up to 2 ms on a link without loss resends under 1 % of the
// segments, whatever the seed.
TEST_F(StreamTransfer, JitterWithoutLossResendsUnderOnePercent) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    StreamPair pair(testConfig(256, 1400, false), testConfig(256, 1400, false));
    pair.link.seed = seed;
    pair.link.latencyMs = 2;
    pair.link.jitterMs = 2;
    constexpr size_t kBytes = 4 * 1024 * 1024;
    ASSERT_TRUE(oneWay(pair, kBytes, 600 * 1000));
    const uint32_t segments = kBytes / 1400;
    EXPECT_LT(pair.a.stats.sentResentPackets, segments / 100) << "marked lost: " << pair.a.stats.reorderedOrLostPackets;
    EXPECT_GT(pair.a.tcb.reorderAllowance, 2);
  }
}

// 8 MiB over a reordering link that drops 5 % each way arrive intact, for every seed.
class StreamTransferSeeds : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    fakePlatform().reset();
    fakePlatform().captureLog = false;
    fakePlatform().recordSent = false;
  }
  void TearDown() override { fakePlatform().reset(); }
};

TEST_P(StreamTransferSeeds, EightMegabytesIntactOverAReorderingLossyLink) {
  StreamPair pair(testConfig(256, 1400, false), testConfig(256, 1400, false));
  pair.link.seed = GetParam();
  pair.link.loss = 0.05;
  pair.link.latencyMs = 2;
  pair.link.jitterMs = 2;
  EXPECT_TRUE(oneWay(pair, 8 * 1024 * 1024, 600 * 1000));
  EXPECT_EQ(pair.a.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
}

INSTANTIATE_TEST_SUITE_P(FiftyRuns, StreamTransferSeeds, ::testing::Range(1u, 51u));

// Heavy loss on the engine's defaults (window 1000, 12 retransmissions, 1 s first time-out): the
// rate falls, but nothing stalls or aborts. At 10 % the probes find the losses that nothing sent
// later reveals; at 20 % runs of lost probes still leave work to the time-out.
TEST_F(StreamTransfer, FourMegabytesEachWayAtHeavyLossArriveOnTheDefaults) {
  for (const double loss : {0.1, 0.2}) {
    SCOPED_TRACE(loss);
    trelk_stream_config cfg = testConfig(1000, 1400, false);
    cfg.maxRetrans = 12;
    cfg.timeoutMsec = 1000;
    StreamPair pair(cfg, cfg);
    for (trelk_stream_s* block : {&pair.a, &pair.b}) {
      block->initialTimeout = 1000;
      block->minRetrans = 6;
    }
    pair.link.seed = 21;
    pair.link.loss = loss;
    pair.link.latencyMs = 1;
    pair.link.jitterMs = 2;
    const auto fromA = pattern(4 * 1024 * 1024, 3), fromB = pattern(4 * 1024 * 1024, 4);
    App a{&pair.a, &fromA, 0, {}}, b{&pair.b, &fromB, 0, {}};
    pair.open();
    const auto ended = [&] {
      return (a.received.size() >= fromB.size() && b.received.size() >= fromA.size()) ||
             pair.a.tcb.streamState == ST_CLOSED_ABORTED || pair.b.tcb.streamState == ST_CLOSED_ABORTED;
    };
    pair.run(600 * 1000, ended, [&] {
      a.step();
      b.step();
    });
    EXPECT_EQ(pair.a.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
    EXPECT_EQ(pair.b.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
    EXPECT_TRUE(a.received == fromB);
    EXPECT_TRUE(b.received == fromA);
    if (loss < 0.15) {
      EXPECT_EQ(pair.a.stats.timeouts, 0u);
      EXPECT_EQ(pair.b.stats.timeouts, 0u);
    } else {
      EXPECT_GT(pair.a.stats.timeouts, 0u);
    }
  }
}

}  // namespace

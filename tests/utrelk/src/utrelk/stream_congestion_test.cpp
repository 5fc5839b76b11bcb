#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"

namespace {

using trelk::test::fakePlatform;
using trelk::test::feed;
using trelk::test::openInitiator;
using trelk::test::testConfig;

// One sent record at `index`, with the credit state an acknowledgement of it will meet.
void primeRecord(trelk_stream_tcb& tcb, uint32_t index, uint16_t flightSize, uint16_t threshold, uint32_t cwnd,
                 uint32_t peerWindow) {
  tcb.xmitBuffers[index].xstate = B_SENT;
  tcb.flightSize = flightSize;
  tcb.ssThreshold = threshold;
  tcb.cwnd = cwnd;
  tcb.advertisedWindow = tcb.xmitFirst + peerWindow;
}

class StreamCongestion : public trelk::test::StreamEngineTest {
 protected:
  void write(size_t segments) {
    const std::vector<uint8_t> data(segments * block_.tcb.cfg.xmitPacketSize, 0x11);
    (void)trelk_stream_tcb_write(&block_, data.data(), data.size());
  }
  // n one-segment writes 1 ms apart: each segment has a send time of its own.
  void writeSpaced(int n) {
    for (int i = 0; i < n; ++i) {
      write(1);
      fakePlatform().advance(1);
    }
  }
  void ack(uint32_t ackNumber, const trelk_stream_sack_data* sack = nullptr) {
    feed(block_, TRELK_WIN_ACK, block_.tcb.recvNext, ackNumber, 8, {}, sack);
  }
  // Data windows sent with this sequence number.
  size_t dataSent(uint32_t seq) const {
    size_t n = 0;
    for (const auto& w : fakePlatform().sent) n += w.window.seq == seq && !w.data.empty();
    return n;
  }

};

TEST_F(StreamCongestion, RoundTripEstimation) {
  openInitiator(block_, testConfig(8, 100));
  EXPECT_EQ(block_.tcb.rto, 100);
  write(1);
  fakePlatform().advance(100);
  ack(12);
  EXPECT_EQ(block_.tcb.srtt, 100u);
  EXPECT_EQ(block_.tcb.rttVar, 50u);
  EXPECT_EQ(block_.tcb.rto, 800);
  write(1);
  fakePlatform().advance(60);
  ack(13);
  EXPECT_EQ(block_.tcb.rttVar, 47u);
  EXPECT_EQ(block_.tcb.srtt, 95u);
  EXPECT_EQ(block_.tcb.rto, 783);
  utrelk_stream_stats stats{};
  EXPECT_EQ(utrelk_stream_get_stats(&block_, &stats), 0);
  EXPECT_EQ(stats.rttMin, 60u);
  EXPECT_EQ(stats.rttMax, 100u);
  EXPECT_EQ(stats.rttAvg, 80u);

  block_.maxRetransmissionTime = 700;
  write(1);
  fakePlatform().advance(60);
  ack(14);
  EXPECT_EQ(block_.tcb.rto, 700) << "capped at maxRetransmissionTime";
}

TEST_F(StreamCongestion, TimeOutBacksOffToTheCap) {
  openInitiator(block_, testConfig(8, 100));
  write(1);
  block_.tcb.rto = 800;
  block_.tcb.cwnd = 0x90000;
  block_.tcb.ssThreshold = 2;
  utrelk_stream_congestion_control_timeout(&block_);
  EXPECT_EQ(block_.tcb.rto, 1200);
  EXPECT_EQ(block_.tcb.cwnd, 0x40000u);
  EXPECT_EQ(block_.tcb.ssThreshold, 8);
  for (int i = 0; i < 20; ++i) utrelk_stream_congestion_control_timeout(&block_);
  EXPECT_EQ(block_.tcb.rto, 16000);
  EXPECT_EQ(block_.stats.timeouts, 21u);
  EXPECT_EQ(fakePlatform().countLog("Stream data timeout:, ssthres: 8, cwnd: 4"), 21u);
}

TEST_F(StreamCongestion, CreditPerAcknowledgement) {
  struct Case {
    uint16_t flightSize;
    uint16_t threshold;
    uint32_t growth;
    bool slowStart;
  };
  for (const Case c : {Case{3, 8, 0x20000, true}, Case{8, 8, 0x12000, false}, Case{1, 1, 0x20000, false}}) {
    SCOPED_TRACE(c.flightSize);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    openInitiator(block_, testConfig(8, 100));
    trelk_stream_tcb& tcb = block_.tcb;
    primeRecord(tcb, 0, c.flightSize, c.threshold, 0x40000, 100);
    utrelk_stream_congestion_control_handle_ack(&tcb, 0, true);
    EXPECT_EQ(tcb.cwnd, 0x40000 + c.growth);
    EXPECT_EQ(fakePlatform().countLog("slow starting! 4"), c.slowStart ? 1u : 0u);
    tcb.xmitBuffers[0].xstate = B_IDLE;
  }
}

TEST_F(StreamCongestion, CreditNeverExceedsThePeersWindow) {
  openInitiator(block_, testConfig(8, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  primeRecord(tcb, 0, 8, 8, 0xA0000, 6);
  utrelk_stream_congestion_control_handle_ack(&tcb, 0, true);
  EXPECT_EQ(tcb.cwnd, 0x60000u);
  tcb.xmitBuffers[0].xstate = B_IDLE;
}

TEST_F(StreamCongestion, FastRecoveryCreditsOtherAcksUntilTheFirstIsAcknowledged) {
  openInitiator(block_, testConfig(8, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  primeRecord(tcb, 1, 3, 8, 0x10000, 100);
  tcb.fastRecovery = 1;
  utrelk_stream_congestion_control_handle_ack(&tcb, 1, false);
  EXPECT_EQ(tcb.cwnd, 0x20000u);
  EXPECT_EQ(tcb.fastRecovery, 1);
  utrelk_stream_congestion_control_handle_ack(&tcb, 1, true);
  EXPECT_EQ(tcb.cwnd, 0x40000u);
  EXPECT_EQ(tcb.fastRecovery, 0);
  tcb.xmitBuffers[1].xstate = B_IDLE;
}

// The window of each round trip when every segment is acknowledged on its own and the writer always
// has more: it doubles in slow start and grows by about one segment a round trip above the threshold.
TEST_F(StreamCongestion, WindowPerRoundTrip) {
  openInitiator(block_, testConfig(1000, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  tcb.ssThreshold = 16;
  std::vector<uint32_t> windows;
  for (int round = 0; round < 14; ++round) {
    write(1000);
    const uint32_t first = tcb.xmitFirst, last = tcb.xmitLastSent;
    windows.push_back(last - first);
    for (uint32_t s = first; s < last; ++s) {
      feed(block_, TRELK_WIN_ACK, tcb.recvNext, s + 1, 1000);
      write(1000);  // never short of data: the window alone limits
    }
  }
  EXPECT_EQ(std::vector<uint32_t>(windows.begin(), windows.begin() + 3), (std::vector<uint32_t>{4, 8, 16}));
  for (size_t i = 4; i < windows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(windows[i], windows[i - 1]);
    EXPECT_LE(windows[i], windows[i - 1] + 2);
  }
  EXPECT_GE(windows.back() - windows[3], 8u) << "ten round trips above the threshold";
  EXPECT_LE(windows.back() - windows[3], 11u);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 0u);
}

// A fast retransmit takes the credit down to the halved threshold, not only the threshold.
TEST_F(StreamCongestion, FastRetransmitLowersTheCreditToTheThreshold) {
  openInitiator(block_, testConfig(1000, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  utrelk_cwnd_set(&tcb.cwnd, 20);
  write(10);
  ASSERT_EQ(tcb.flightSize, 10);
  ASSERT_EQ(utrelk_cwnd_get(&tcb.cwnd), 10);
  feed(block_, TRELK_WIN_ACK, tcb.recvNext, 12, 1000);
  feed(block_, TRELK_WIN_ACK, tcb.recvNext, 12, 1000);
  feed(block_, TRELK_WIN_ACK, tcb.recvNext, 12, 1000);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 1u);
  EXPECT_EQ(tcb.ssThreshold, 4);
  EXPECT_EQ(block_.stats.sentResentPackets, 1u);
  EXPECT_EQ(utrelk_cwnd_get(&tcb.cwnd), 3) << "the threshold, less the retransmission";
}

// However large the credit, one pass sends at most 32 data segments; each acknowledgement starts
// another pass, retransmissions first.
TEST_F(StreamCongestion, OnePassSendsAtMostThirtyTwoSegments) {
  openInitiator(block_, testConfig(1000, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  utrelk_cwnd_set(&tcb.cwnd, 200);
  write(100);
  EXPECT_EQ(tcb.xmitSeq - tcb.xmitFirst, 100u);
  EXPECT_EQ(tcb.flightSize, 32);
  feed(block_, TRELK_WIN_ACK, tcb.recvNext, 12, 1000);
  EXPECT_EQ(tcb.xmitLastSent, 11u + 32 + 32);
  utrelk_stream_mark_all_xmit_buffers_as_timed_out(&tcb);
  const uint32_t resentBefore = block_.stats.sentResentPackets;
  feed(block_, TRELK_WIN_ACK, tcb.recvNext, 13, 1000);
  EXPECT_EQ(block_.stats.sentResentPackets - resentBefore, 32u);
  EXPECT_EQ(tcb.xmitLastSent, 11u + 64) << "no new data in a pass the retransmissions filled";
}

TEST_F(StreamCongestion, TenSegmentWriteQueuesFiveSendsFour) {
  openInitiator(block_, testConfig(8, 100));
  const std::vector<uint8_t> data(1000, 1);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), 500u);
  EXPECT_EQ(block_.tcb.xmitSeq, 16u);
  EXPECT_EQ(block_.tcb.xmitLastSent, 15u);
  EXPECT_EQ(fakePlatform().sent.size(), 4u);
  ack(12);
  EXPECT_EQ(dataSent(15), 1u) << "an acknowledgement returns credit for the fifth";
}

TEST_F(StreamCongestion, SackPairsOfTheRunsAboveTheFirstGap) {
  openInitiator(block_, testConfig(16, 100), 20);
  for (uint32_t s : {21u, 22u, 25u, 27u, 28u}) {
    feed(block_, TRELK_WIN_ACK, s, 11, 8, std::vector<uint8_t>(10, static_cast<uint8_t>(s)));
  }
  EXPECT_EQ(block_.tcb.recvTop, 20u);
  trelk_stream_sack_data sack{};
  ASSERT_TRUE(utrelk_stream_create_sack_pairs(&block_, &sack));
  ASSERT_EQ(sack.count, 3);
  EXPECT_EQ(sack.pairs[0].start, 27u);
  EXPECT_EQ(sack.pairs[0].end, 29u);
  EXPECT_EQ(sack.pairs[1].start, 25u);
  EXPECT_EQ(sack.pairs[1].end, 26u);
  EXPECT_EQ(sack.pairs[2].start, 21u);
  EXPECT_EQ(sack.pairs[2].end, 23u);
  // Every acknowledgement sent carries them.
  EXPECT_EQ(fakePlatform().sent.back().sack.count, 3);

  trelk_stream_s idle{};
  trelk::test::initBlock(idle, testConfig());
  EXPECT_FALSE(utrelk_stream_create_sack_pairs(&idle, &sack));
  EXPECT_EQ(sack.count, 0);
}

// The peer picks its first sequence number: its numbers may pass 2^32 inside the window, and the
// pairs still name the runs above the first gap, found in a walk no longer than the window.
TEST_F(StreamCongestion, SackPairsAcrossTheTopOfTheSequenceSpace) {
  openInitiator(block_, testConfig(8, 100), 0xfffffffeu);
  for (uint32_t s : {0xfffffffeu, 0xffffffffu, 0u}) {
    feed(block_, TRELK_WIN_ACK, s, 11, 8, std::vector<uint8_t>(10, static_cast<uint8_t>(s)));
  }
  EXPECT_EQ(block_.tcb.recvTop, 1u);
  trelk_stream_sack_data sack{};
  EXPECT_FALSE(utrelk_stream_create_sack_pairs(&block_, &sack));
  feed(block_, TRELK_WIN_ACK, 2, 11, 8, std::vector<uint8_t>(10, 2));
  EXPECT_EQ(block_.tcb.recvMax, 2u);
  ASSERT_TRUE(utrelk_stream_create_sack_pairs(&block_, &sack));
  ASSERT_EQ(sack.count, 1);
  EXPECT_EQ(sack.pairs[0].start, 2u);
  EXPECT_EQ(sack.pairs[0].end, 3u);
  EXPECT_EQ(fakePlatform().sent.back().sack.count, 1);
}

TEST_F(StreamCongestion, AtMostFourSackPairs) {
  openInitiator(block_, testConfig(16, 100), 20);
  for (uint32_t s : {21u, 23u, 25u, 27u, 29u}) {
    feed(block_, TRELK_WIN_ACK, s, 11, 8, std::vector<uint8_t>(10, 1));
  }
  trelk_stream_sack_data sack{};
  fakePlatform().logLines.clear();
  ASSERT_TRUE(utrelk_stream_create_sack_pairs(&block_, &sack));
  ASSERT_EQ(sack.count, 4);
  EXPECT_EQ(sack.pairs[0].start, 29u);
  EXPECT_EQ(sack.pairs[3].start, 23u);
  EXPECT_EQ(fakePlatform().countLog("inserting sack pair (21,22)"), 1u) << "the fifth is logged, not stored";
}

TEST_F(StreamCongestion, ReceivedSackPairsAcknowledgeOutOfOrderAndMarkEarlierLosses) {
  openInitiator(block_, testConfig(8, 100));
  writeSpaced(3);
  ASSERT_EQ(block_.tcb.xmitLastSent, 14u);
  trelk_stream_sack_data sack{};
  sack.count = 2;
  sack.pairs[0] = {13, 14};
  sack.pairs[1] = {12, 13};
  ack(11, &sack);
  EXPECT_EQ(block_.tcb.xmitFirst, 11u);
  EXPECT_EQ(block_.tcb.xmitBuffers[12 % 8].xstate, static_cast<uint32_t>(B_IDLE));
  EXPECT_EQ(block_.tcb.xmitBuffers[13 % 8].xstate, static_cast<uint32_t>(B_IDLE));
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 1u);
  EXPECT_EQ(dataSent(11), 2u) << "retransmitted in the same transmit check";
  EXPECT_EQ(block_.events & TRELK_EV_WRITE_PROGRESS, TRELK_EV_WRITE_PROGRESS);
  ack(14);
  EXPECT_EQ(block_.tcb.xmitFirst, 14u);
  EXPECT_EQ(block_.tcb.flightSize, 0);
}

// A SACK acknowledges 13 early; a late cumulative acknowledgement of 11 and 12 then leaves the
// first unacknowledged record behind 13, and the newer acknowledgement (and 14) are lost. The
// time-outs must resend 14 from there, not wait on the record of 13 for ever.
TEST_F(StreamCongestion, SegmentPastOneAcknowledgedOutOfOrderIsResentWhenTheLastAckIsLost) {
  trelk_stream_config cfg = testConfig(8, 100);
  cfg.maxRetrans = 3;
  openInitiator(block_, cfg);
  writeSpaced(4);
  ASSERT_EQ(block_.tcb.xmitLastSent, 15u);
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {13, 14};
  ack(11, &sack);
  ack(13);
  EXPECT_EQ(block_.tcb.xmitFirst, 14u) << "13 was acknowledged already";
  for (int ms = 0; ms < 200000 && block_.tcb.streamState == ST_OPEN && dataSent(14) < 2; ++ms) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  ASSERT_EQ(dataSent(14), 2u) << "14 resent after its time-out";
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
  ack(15);
  EXPECT_EQ(block_.tcb.xmitFirst, 15u);
  EXPECT_EQ(block_.tcb.flightSize, 0);
  // Lost for good, it aborts within the bound, counted on the record that waits.
  write(1);
  for (int ms = 0; ms < 200000 && block_.tcb.streamState == ST_OPEN; ++ms) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
}

TEST_F(StreamCongestion, SecondDuplicateAckMarksALoss) {
  openInitiator(block_, testConfig(8, 100));
  write(3);
  const uint32_t cwndBefore = block_.tcb.cwnd;
  ASSERT_EQ(cwndBefore, 0x10000u);
  ack(11);
  EXPECT_EQ(dataSent(11), 1u);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 0u);
  ack(11);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 1u);
  EXPECT_EQ(block_.tcb.ssThreshold, 2);
  EXPECT_EQ(block_.tcb.fastRecovery, 1);
  EXPECT_EQ(dataSent(11), 2u);
  EXPECT_EQ(block_.stats.sentResentPackets, 1u);
  EXPECT_EQ(block_.tcb.cwnd, cwndBefore) << "the lost segment's credit pays for its retransmission";
  ack(11);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 1u) << "a retransmitted segment is not counted again";
  EXPECT_EQ(dataSent(11), 2u);
  // A retransmitted segment gives no round-trip sample.
  fakePlatform().advance(40);
  ack(12);
  EXPECT_EQ(block_.tcb.firstRttSample, 1);
  EXPECT_EQ(block_.tcb.srtt, 100u);
}

// Segments of one burst leave in the same millisecond: a SACK of the two sent after the first
// marks it lost by their order of sending, and it is resent in the same check.
TEST_F(StreamCongestion, BurstLossFoundByOrderOfSending) {
  openInitiator(block_, testConfig(8, 100));
  write(4);
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {12, 14};
  ack(11, &sack);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 1u);
  EXPECT_EQ(dataSent(11), 2u) << "resent within one round trip, not after the time-out";
  EXPECT_EQ(block_.stats.timeouts, 0u);
  EXPECT_EQ(dataSent(14), 1u) << "14 has only one acknowledgement sent after it";
}

// A lost resend is found like a lost original: by acknowledgements of segments sent after it.
TEST_F(StreamCongestion, LostResendIsFoundByLaterAcknowledgements) {
  openInitiator(block_, testConfig(16, 100));
  utrelk_cwnd_set(&block_.tcb.cwnd, 12);
  write(4);  // 11..14
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {12, 15};
  ack(11, &sack);
  ASSERT_EQ(dataSent(11), 2u);
  write(3);  // 15..17, sent after the resend of 11
  sack.pairs[0] = {12, 16};
  ack(11, &sack);
  EXPECT_EQ(dataSent(11), 2u) << "one acknowledgement sent after the resend is not enough";
  sack.pairs[0] = {12, 17};
  ack(11, &sack);
  EXPECT_EQ(dataSent(11), 3u);
  EXPECT_EQ(block_.stats.timeouts, 0u);
}

// Reordering is not loss: a segment counted lost whose original is acknowledged before its
// resend left raises the allowance to what overtook it and takes back the credit the loss
// returned; the next overtaking of that size marks nothing, one more does.
TEST_F(StreamCongestion, OvertakenSegmentRaisesTheReorderingAllowance) {
  openInitiator(block_, testConfig(64, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  utrelk_cwnd_set(&tcb.cwnd, 12);
  write(8);  // 11..18
  fakePlatform().failNextSends = 1000;  // the resends cannot leave
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {13, 16};
  ack(11, &sack);
  ASSERT_EQ(block_.stats.reorderedOrLostPackets, 2u) << "11 and 12";
  ASSERT_EQ(tcb.retransPending, 2u);
  const uint32_t credit = tcb.cwnd;
  fakePlatform().failNextSends = 0;
  ack(12);  // the original of 11, overtaken by 13..15
  EXPECT_EQ(dataSent(11), 1u);
  EXPECT_EQ(tcb.reorderAllowance, 5) << "four transmissions overtook it";
  EXPECT_EQ(dataSent(12), 2u) << "12 is still counted lost";
  EXPECT_LT(tcb.cwnd, credit + 2 * 0x10000) << "the credit of 11's loss is taken back";

  ack(19);
  ASSERT_EQ(tcb.xmitFirst, 19u);
  utrelk_cwnd_set(&tcb.cwnd, 20);
  write(12);  // 19..30
  const uint32_t lost = block_.stats.reorderedOrLostPackets;
  sack.pairs[0] = {20, 24};
  ack(19, &sack);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, lost) << "four overtook 19: within the allowance";
  sack.pairs[0] = {20, 25};
  ack(19, &sack);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, lost + 1);
  EXPECT_EQ(dataSent(19), 2u);
}

TEST_F(StreamCongestion, DuplicateAcksWithDataOrSackAreNotCounted) {
  openInitiator(block_, testConfig(8, 100));
  write(3);
  feed(block_, TRELK_WIN_ACK, 30, 11, 8, std::vector<uint8_t>(5, 1));
  feed(block_, TRELK_WIN_ACK, 31, 11, 8, std::vector<uint8_t>(5, 1));
  EXPECT_EQ(block_.tcb.xmitBuffers[11 % 8].ackAfterCount, 0);
  EXPECT_EQ(block_.stats.reorderedOrLostPackets, 0u);
}

TEST_F(StreamCongestion, AckBeyondWhatWasSentStopsAtTheFirstUnsentSegment) {
  openInitiator(block_, testConfig(8, 100));
  const std::vector<uint8_t> data(1000, 1);
  ASSERT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), 500u);
  ASSERT_EQ(block_.tcb.xmitLastSent, 15u);
  block_.tcb.cwnd = 0;  // keep segment 15 queued through the acknowledgement
  block_.tcb.advertisedWindow = 0;
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {15, 17};
  // A FIN|ACK carries no advertised window, so no credit comes back with it.
  feed(block_, TRELK_WIN_FIN_ACK, 30, 16, 0, {}, &sack);
  EXPECT_EQ(block_.tcb.xmitFirst, 15u) << "never over the queued segment 15";
  EXPECT_EQ(block_.tcb.xmitBuffers[15 % 8].xstate, static_cast<uint32_t>(B_QUEUED));
  EXPECT_GE(fakePlatform().countLog("trying to ack segment which has not been sent yet"), 2u);
}

TEST_F(StreamCongestion, TimeOutMarksEverythingInFlightAndResendsWithinTheCredit) {
  openInitiator(block_, testConfig(8, 100));
  write(4);
  ASSERT_EQ(block_.tcb.cwnd, 0u);
  fakePlatform().advance(block_.tcb.rto);
  block_.tcb.timeoutStamp = fakePlatform().now + 100000;
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(block_.stats.timeouts, 1u);
  EXPECT_EQ(block_.stats.sentResentPackets, 4u);
  for (uint32_t s = 11; s < 15; ++s) EXPECT_EQ(dataSent(s), 2u) << s;
  EXPECT_EQ(block_.tcb.retransPending, 0u);
  EXPECT_EQ(block_.tcb.rto, 150);
  EXPECT_EQ(block_.tcb.dataTimeoutStamp, fakePlatform().now + 150);
}

TEST_F(StreamCongestion, ReliableCarrierNeverRetransmits) {
  fakePlatform().reliable = true;
  openInitiator(block_, testConfig(8, 100));
  write(2);
  for (int ms = 0; ms < 5000; ++ms) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_GT(block_.stats.timeouts, 3u);
  EXPECT_EQ(block_.stats.sentResentPackets, 0u);
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
}

TEST_F(StreamCongestion, BlackHoleAbortsAfterMaxRetransRetransmissions) {
  trelk_stream_config cfg = testConfig(8, 100);
  cfg.maxRetrans = 3;
  openInitiator(block_, cfg);
  write(1);
  for (int ms = 0; ms < 200000 && block_.tcb.streamState == ST_OPEN; ++ms) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_EQ(dataSent(11), 5u) << "the first transmission and four retransmissions";
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  EXPECT_EQ(block_.events & TRELK_EV_CLOSED, TRELK_EV_CLOSED);
  EXPECT_EQ(fakePlatform().sent.back().window.type, TRELK_WIN_RST);
  EXPECT_EQ(fakePlatform().countLog("The stream has closed due to too many retransmissions of segment 11"), 1u);
  EXPECT_EQ(fakePlatform().notices[&block_].endStats, 1);
}

// The abort counts time-outs in a row with nothing acknowledged: a segment resent often while
// the peer still acknowledges others does not end the stream; silence afterwards still does.
TEST_F(StreamCongestion, AcknowledgementsThatMoveRestartTheAbortCount) {
  trelk_stream_config cfg = testConfig(8, 100);
  cfg.maxRetrans = 3;
  openInitiator(block_, cfg);
  write(2);  // 11, 12
  const auto timeOuts = [&](uint32_t n) {
    const uint32_t until = block_.stats.timeouts + n;
    for (int ms = 0; ms < 200000 && block_.tcb.streamState == ST_OPEN && block_.stats.timeouts < until; ++ms) {
      fakePlatform().advance(1);
      trelk_stream_tcb_check_xmit(&block_, true, false);
    }
  };
  timeOuts(4);
  ASSERT_EQ(block_.tcb.xmitBuffers[11 % 8].nRetrans, 4);
  trelk_stream_sack_data sack{};
  sack.count = 1;
  sack.pairs[0] = {12, 13};
  ack(11, &sack);
  timeOuts(3);
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_OPEN)) << "12 was acknowledged three time-outs ago";
  timeOuts(1);
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  EXPECT_EQ(fakePlatform().countLog("The stream has closed due to too many retransmissions of segment 11"), 1u);
}

TEST_F(StreamCongestion, PeerWindowReopeningFromFullAddsCredit) {
  openInitiator(block_, testConfig(8, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  tcb.advertisedWindow = tcb.xmitFirst;
  tcb.cwnd = 0;
  ack(11);  // advertised 8 from 11: the window opens by 8
  EXPECT_EQ(tcb.advertisedWindow, 19u);
  EXPECT_EQ(tcb.cwnd, 0x80000u);
  EXPECT_EQ(block_.events & TRELK_EV_WRITE_PROGRESS, TRELK_EV_WRITE_PROGRESS);
}

TEST_F(StreamCongestion, StatisticsObserveAndAverage) {
  utrelk_stat_uint16 s16{};
  utrelk_stream_stats_observe_uint16(&s16, 3);
  utrelk_stream_stats_observe_uint16(&s16, 4);
  EXPECT_EQ(utrelk_stream_stats_get_uint16_avg(&s16), 3);
  EXPECT_EQ(s16.min, 3);
  EXPECT_EQ(s16.max, 4);
  utrelk_stat_uint16_init(&s16);
  EXPECT_EQ(utrelk_stream_stats_get_uint16_avg(&s16), 0);

  utrelk_stat_time t{};
  t.min = t.max = 5;
  t.sum = 0x80000002u;
  t.count = 10;
  utrelk_stream_stats_observe_time(&t, 2);
  EXPECT_EQ(t.sum, 0x40000001u + 2);
  EXPECT_EQ(t.count, 6u);
  EXPECT_EQ(t.min, 2u);
  t.count = 0xFFFFFFFFu;
  t.sum = 100;
  utrelk_stream_stats_observe_time(&t, 0);
  EXPECT_EQ(t.count, 0x80000000u);
  EXPECT_EQ(t.sum, 50u);
}

TEST_F(StreamCongestion, FixedPointHelpers) {
  uint32_t cwnd = 0;
  utrelk_cwnd_set(&cwnd, 3);
  EXPECT_EQ(cwnd, 0x30000u);
  utrelk_cwnd_add(&cwnd, 2);
  utrelk_cwnd_sub_one(&cwnd);
  EXPECT_EQ(utrelk_cwnd_get(&cwnd), 4);
  utrelk_cwnd_flightsize_add(&cwnd, 1);
  EXPECT_EQ(cwnd, 0x60000u);
  utrelk_cwnd_flightsize_add(&cwnd, 2);
  EXPECT_EQ(cwnd, 0x78000u);
  utrelk_cwnd_flightsize_add(&cwnd, 0);
  EXPECT_EQ(cwnd, 0x98000u) << "no flight counts as one";
  cwnd = 0x8000;
  utrelk_cwnd_sub_one(&cwnd);
  EXPECT_EQ(cwnd, 0u);
}

TEST_F(StreamCongestion, DumpAndDuration) {
  openInitiator(block_, testConfig(8, 100));
  fakePlatform().advance(1234);
  EXPECT_EQ(utrelk_stream_get_duration(&block_), 1234u);
  utrelk_stream_dump_state(&block_);
  EXPECT_EQ(fakePlatform().countLog("  xmitSeq 11"), 1u);
  EXPECT_EQ(fakePlatform().countLog("  cwnd 4"), 1u);
  EXPECT_EQ(fakePlatform().countLog("  flightSize 0"), 1u);
}

}  // namespace

namespace {

trelk_stream_sack_data sackOf(std::initializer_list<trelk_stream_sack_pair> pairs) {
  trelk_stream_sack_data sack{};
  for (const trelk_stream_sack_pair& p : pairs) sack.pairs[sack.count++] = p;
  return sack;
}

}  // namespace

// The peer holds 12, 14, 16, 18 and 20 of 11 to 20, and its SACK record names only the four
// highest runs. After the time-out the resends of 11, 13 and 15 are lost again, and the resend of
// 12, which the peer had, is answered with what the sender knew already. That answer still
// means a segment left the network: the next resend goes out on it, not at the next time-out.
TEST_F(StreamCongestion, AnAcknowledgementWithoutNewsPaysForTheNextWaitingResend) {
  openInitiator(block_, testConfig(100, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  tcb.reorderAllowance = 100;  // a link that reorders deeply: the counts mark nothing here
  utrelk_cwnd_set(&tcb.cwnd, 10);
  write(10);
  ASSERT_EQ(tcb.xmitLastSent, 21u);
  const trelk_stream_sack_data held = sackOf({{20, 21}, {18, 19}, {16, 17}, {14, 15}});
  ack(11, &held);
  ASSERT_EQ(block_.stats.reorderedOrLostPackets, 0u);
  fakePlatform().advance(tcb.rto);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(block_.stats.timeouts, 1u);
  for (uint32_t s : {11u, 12u, 13u, 15u}) ASSERT_EQ(dataSent(s), 2u) << s;
  ASSERT_EQ(tcb.retransPending, 2u) << "17 and 19 wait for credit";
  ASSERT_EQ(utrelk_cwnd_get(&tcb.cwnd), 0);

  ack(11, &held);  // the answer to the resend of 12
  EXPECT_EQ(dataSent(17), 2u) << "resent on the answer, not at the next time-out";
  EXPECT_EQ(dataSent(19), 1u) << "one segment out for one that left";
  ack(11, &held);
  EXPECT_EQ(dataSent(19), 2u);
  EXPECT_EQ(tcb.retransPending, 0u);
  // With nothing waiting, such an answer adds no credit.
  const uint32_t credit = tcb.cwnd;
  ack(11, &held);
  EXPECT_EQ(tcb.cwnd, credit);
  EXPECT_EQ(block_.stats.timeouts, 1u);
}

// A loss at the end of a transfer has nothing sent after it to reveal it. About two round trips
// after the last acknowledgement the first unacknowledged segment goes once more, long before the
// time-out with its 500 ms floor; the time-out stays the last resort.
TEST_F(StreamCongestion, ALossAtTheEndIsProbedAfterAboutTwoRoundTrips) {
  openInitiator(block_, testConfig(100, 100));
  trelk_stream_tcb& tcb = block_.tcb;
  write(1);
  fakePlatform().advance(10);
  ack(12);
  ASSERT_EQ(tcb.srtt, 10u);
  ASSERT_EQ(tcb.rttVar, 5u);
  ASSERT_EQ(tcb.rto, 530);
  write(3);
  fakePlatform().advance(10);
  ack(14);  // 12 and 13 arrived; 14, the last, was lost
  ASSERT_EQ(tcb.xmitFirst, 14u);
  ASSERT_EQ(tcb.srtt, 10u);
  ASSERT_EQ(tcb.rttVar, 3u);
  ASSERT_EQ(tcb.rto, 522);
  const trelk_clock_stamp lastAck = fakePlatform().now;
  while (dataSent(14) < 2 && fakePlatform().now - lastAck < 1000) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_EQ(fakePlatform().now - lastAck, 23u) << "two round trips and the variation: 2 * 10 + 3";
  EXPECT_EQ(block_.stats.timeouts, 0u);
  EXPECT_EQ(block_.stats.sentResentPackets, 1u);
  trelk_clock_stamp next = fakePlatform().now + 3600000;
  trelk_stream_tcb_update_next_event(&block_, &next);
  EXPECT_EQ(next, tcb.dataTimeoutStamp) << "one probe per silence; then the time-out";
  // The probe was lost too: the time-out resends it.
  while (dataSent(14) < 3 && fakePlatform().now - lastAck < 2000) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_EQ(block_.stats.timeouts, 1u);
  EXPECT_EQ(fakePlatform().now - lastAck, 522u);
}

// The pulse wakes for the probe: the next event is the probe's time, not the time-out's.
TEST_F(StreamCongestion, TheNextEventIsTheProbeWhileOneIsArmed) {
  openInitiator(block_, testConfig(100, 100));
  write(1);
  fakePlatform().advance(10);
  ack(12);
  write(1);
  trelk_clock_stamp next = fakePlatform().now + 3600000;
  trelk_stream_tcb_update_next_event(&block_, &next);
  EXPECT_EQ(next, fakePlatform().now + 25);
}

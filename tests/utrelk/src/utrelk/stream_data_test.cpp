#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"

namespace {

using trelk::test::fakePlatform;
using trelk::test::feed;
using trelk::test::openInitiator;
using trelk::test::testConfig;

class StreamData : public trelk::test::StreamEngineTest {
 protected:
  // The peer's data segment with sequence number seq (the peer's first is 30).
  void receive(uint32_t seq, uint8_t fill, size_t size = 100) {
    feed(block_, TRELK_WIN_ACK, seq, block_.tcb.xmitFirst, 8, std::vector<uint8_t>(size, fill));
  }
  std::vector<uint8_t> readAll() {
    std::vector<uint8_t> out(100000);
    utrelk_stream_hint hint = UTRELK_HINT_OK;
    const size_t n = utrelk_stream_read_buf(&block_, out.data(), out.size(), &hint);
    EXPECT_EQ(hint, UTRELK_HINT_OK);
    out.resize(n);
    return out;
  }

};

// With the default window of 1000, which does not divide 2^32, 0xFFFFFFFF and 295 lie 296 apart
// and would share a slot if slots were counted from 0: the later one arriving first must not
// make the earlier one look like a resend.
TEST_F(StreamData, SegmentsAcrossTheWrapOfTheSequenceSpaceAreAllKept) {
  const uint32_t first = 0xFFFFFFF0u;
  openInitiator(block_, testConfig(1000, 100), first);
  const uint32_t last = 295;
  receive(last, static_cast<uint8_t>(last), 1);
  std::vector<uint8_t> expected;
  for (uint32_t s = first; s != last; ++s) {
    receive(s, static_cast<uint8_t>(s), 1);
    expected.push_back(static_cast<uint8_t>(s));
  }
  expected.push_back(static_cast<uint8_t>(last));
  EXPECT_EQ(block_.tcb.recvTop, last + 1);
  EXPECT_EQ(readAll(), expected);
  EXPECT_EQ(fakePlatform().countLog("mismatch"), 0u);
}

TEST_F(StreamData, AckNumberAndWindowWithAndWithoutWsrf) {
  for (bool wsrf : {true, false}) {
    SCOPED_TRACE(wsrf);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    openInitiator(block_, testConfig(8, 1000, wsrf));
    for (uint32_t s = 30; s < 33; ++s) receive(s, static_cast<uint8_t>(s));
    EXPECT_EQ(block_.tcb.recvTop, 33u);
    EXPECT_EQ(block_.events & TRELK_EV_READABLE, TRELK_EV_READABLE);
    EXPECT_EQ(utrelk_stream_ack_number_to_send(&block_.tcb), wsrf ? 33u : 30u);
    EXPECT_EQ(utrelk_stream_advertised_window_size(&block_.tcb), wsrf ? 5 : 8);
    ASSERT_EQ(fakePlatform().sent.empty(), !wsrf) << "without WSRF the number moves only on a read";
    if (wsrf) {
      EXPECT_EQ(fakePlatform().sent.back().window.ack, 33u);
    }
    EXPECT_EQ(readAll().size(), 300u);
    EXPECT_EQ(fakePlatform().sent.back().window.ack, 33u) << "reading acknowledges";
  }
}

// On receipt an acknowledgement goes out when its number moves, or at once, as a duplicate, when
// the segment leaves a gap below it; in order without WSRF it waits for the read.
TEST_F(StreamData, AcknowledgementOnReceipt) {
  struct Case {
    const char* name;
    bool wsrf;
    std::vector<uint32_t> arrivals;
    std::vector<uint32_t> acks;  // numbers of the acknowledgements sent, in order
    uint8_t sackPairs;           // in the last one
  };
  const Case cases[] = {
      {"in order", false, {30, 31, 32}, {}, 0},
      {"in order, WSRF", true, {30, 31, 32}, {31, 32, 33}, 0},
      {"gap", false, {30, 32}, {30}, 1},
      {"gap, WSRF", true, {30, 32}, {31, 31}, 1},
      {"reorder filled, WSRF", true, {31, 30}, {30, 32}, 0},
      {"repeat, WSRF", true, {30, 30}, {31, 31}, 0},
      {"repeat unread", false, {30, 30}, {30}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    openInitiator(block_, testConfig(8, 1000, c.wsrf));
    for (uint32_t s : c.arrivals) receive(s, static_cast<uint8_t>(s));
    std::vector<uint32_t> acks;
    for (const auto& w : fakePlatform().sent) acks.push_back(w.window.ack);
    EXPECT_EQ(acks, c.acks);
    if (!c.acks.empty()) {
      EXPECT_EQ(fakePlatform().sent.back().sack.count, c.sackPairs);
    }
    if (c.wsrf) continue;  // its number is recvTop: a read does not move it
    fakePlatform().sent.clear();
    (void)readAll();
    ASSERT_FALSE(fakePlatform().sent.empty()) << "a read that moves the number acknowledges";
    EXPECT_EQ(fakePlatform().sent.back().window.ack, block_.tcb.recvNext);
    const size_t afterRead = fakePlatform().sent.size();
    trelk_stream_tcb_check_xmit(&block_, true, false);
    EXPECT_EQ(fakePlatform().sent.size(), afterRead) << "nothing new, nothing sent";
  }
}

// A read acknowledges what it frees when that moves the number (without WSRF, once per slot it
// empties); with WSRF every segment was acknowledged on receipt, so a read speaks only when it
// reopens a closed window.
TEST_F(StreamData, AcknowledgementOnRead) {
  struct Case {
    const char* name;
    bool wsrf;
    uint32_t received;            // in order from 30, into a window of 8
    std::vector<uint32_t> acks;   // numbers of the acknowledgements the read sent, in order
    std::vector<uint16_t> windows;  // their advertised windows
  };
  const Case cases[] = {
      {"three read", false, 3, {31, 32, 33}, {8, 8, 8}},
      {"three read, WSRF", true, 3, {}, {}},
      {"full window read, WSRF", true, 8, {38}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    openInitiator(block_, testConfig(8, 1000, c.wsrf));
    for (uint32_t s = 30; s < 30 + c.received; ++s) receive(s, static_cast<uint8_t>(s));
    EXPECT_EQ(fakePlatform().sent.size(), c.wsrf ? c.received : 0u) << "on receipt";
    fakePlatform().sent.clear();
    EXPECT_EQ(readAll().size(), 100u * c.received);
    std::vector<uint32_t> acks;
    std::vector<uint16_t> windows;
    for (const auto& w : fakePlatform().sent) {
      acks.push_back(w.window.ack);
      windows.push_back(w.window.advertisedWindow);
    }
    EXPECT_EQ(acks, c.acks);
    EXPECT_EQ(windows, c.windows);
  }
}

TEST_F(StreamData, WindowEdgeIsInsideForAnAckOnlyWindowOutsideForData) {
  openInitiator(block_, testConfig());
  const std::vector<uint8_t> data(10, 3);
  ASSERT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), data.size());
  const uint32_t edge = block_.tcb.recvNext + block_.tcb.cfg.recvWinSize;
  feed(block_, TRELK_WIN_ACK, edge, 12, 8, std::vector<uint8_t>(5, 1));
  EXPECT_EQ(fakePlatform().countLog("Bad seq"), 1u);
  EXPECT_EQ(block_.tcb.xmitFirst, 11u) << "outside: its acknowledgement is not looked at";
  feed(block_, TRELK_WIN_ACK, edge, 12, 8);
  EXPECT_EQ(fakePlatform().countLog("Bad seq"), 1u);
  EXPECT_EQ(block_.tcb.xmitFirst, 12u);
}

TEST_F(StreamData, DuplicateIsStoredOnceAndAcknowledged) {
  openInitiator(block_, testConfig(8, 1000, true));
  receive(30, 1);
  const size_t sentAfterFirst = fakePlatform().sent.size();
  receive(30, 1);
  EXPECT_EQ(fakePlatform().countLog("Retransmission seq: 30"), 1u);
  EXPECT_EQ(block_.stats.receivedBytes, 100u);
  EXPECT_GT(fakePlatform().sent.size(), sentAfterFirst);
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 31u);
  receive(30, 2);
  EXPECT_EQ(fakePlatform().countLog("Retransmission seq 30 data mismatch"), 1u);
  receive(30, 1, 50);
  EXPECT_EQ(fakePlatform().countLog("Retransmission seq 30 size mismatch"), 1u);
  EXPECT_EQ(readAll(), std::vector<uint8_t>(100, 1));
  // Already read: a near miss that is acknowledged again.
  const size_t sentBefore = fakePlatform().sent.size();
  receive(30, 1);
  EXPECT_EQ(fakePlatform().countLog("Data retransmission, seq: 30"), 1u);
  EXPECT_GT(fakePlatform().sent.size(), sentBefore);
  EXPECT_EQ(block_.stats.receivedResentPackets, 1u);
}

TEST_F(StreamData, ReorderedSegmentsAreReadInOrder) {
  openInitiator(block_, testConfig());
  receive(32, 3);
  receive(31, 2);
  EXPECT_EQ(block_.tcb.recvTop, 30u);
  EXPECT_EQ(readAll().size(), 0u);
  receive(30, 1);
  EXPECT_EQ(block_.tcb.recvTop, 33u);
  std::vector<uint8_t> expected;
  for (uint8_t f : {1, 2, 3}) expected.insert(expected.end(), 100, f);
  EXPECT_EQ(readAll(), expected);
}

TEST_F(StreamData, ReadsAfterTheFinGiveTheRestThenEnd) {
  openInitiator(block_, testConfig(8, 1000, true));
  receive(30, 1);
  receive(31, 2);
  receive(32, 3);
  feed(block_, TRELK_WIN_FIN_ACK, 33, 11);
  EXPECT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_CLOSE_WAIT));
  trelk_stream_tcb_check_xmit(&block_, true, false);
  // The FIN is acknowledged on receipt although three segments are unread.
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 34u);
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  ASSERT_EQ(utrelk_stream_read(&block_, &data, &hint), 100u);
  EXPECT_EQ(hint, UTRELK_HINT_OK);
  EXPECT_TRUE(utrelk_stream_ack(&block_, data, 40, &hint));
  ASSERT_EQ(utrelk_stream_read(&block_, &data, &hint), 60u);
  EXPECT_TRUE(utrelk_stream_ack(&block_, data, 60, &hint));
  EXPECT_EQ(readAll().size(), 200u);
  EXPECT_EQ(utrelk_stream_read(&block_, &data, &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR);
  EXPECT_EQ(utrelk_stream_read(&block_, &data, &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR);
  EXPECT_EQ(block_.stats.userRead, 4u);
}

// A FIN that overtakes the last data segment is acknowledged once the gap is filled, and the
// reader passing it never gets ahead of what was received.
TEST_F(StreamData, FinBeforeTheLastSegmentCountsOnceTheGapIsFilled) {
  openInitiator(block_, testConfig(8, 1000, true));
  receive(30, 1);
  feed(block_, TRELK_WIN_FIN_ACK, 32, 11);
  ASSERT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_CLOSE_WAIT));
  EXPECT_EQ(block_.tcb.recvTop, 31u);
  receive(31, 2);
  EXPECT_EQ(block_.tcb.recvTop, 33u);
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 33u) << "the FIN is acknowledged";
  EXPECT_EQ(readAll().size(), 200u);
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  EXPECT_EQ(utrelk_stream_read(&block_, &data, &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR);
  EXPECT_EQ(block_.tcb.recvNext, 33u);
  EXPECT_EQ(block_.tcb.recvTop, 33u);
  EXPECT_EQ(utrelk_stream_advertised_window_size(&block_.tcb), 8);
}

TEST_F(StreamData, ReadInterfaceMisuseIsRefused) {
  openInitiator(block_, testConfig());
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  EXPECT_EQ(utrelk_stream_read_buf(&block_, nullptr, 10, &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_ARGUMENT_ERROR);
  uint8_t one = 0;
  EXPECT_EQ(utrelk_stream_read_buf(&block_, &one, 0, &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_ARGUMENT_ERROR);
  receive(30, 9);
  const uint8_t* data = nullptr;
  ASSERT_EQ(trelk_stream_tcb_read(&block_, &data, &hint), 100u);
  EXPECT_FALSE(trelk_stream_tcb_ack(&block_, data, 101));
  EXPECT_EQ(fakePlatform().countLog("but only 100 was retrieved"), 1u);
  EXPECT_FALSE(trelk_stream_tcb_ack(&block_, data + 1, 10));
  EXPECT_EQ(fakePlatform().countLog("is awaiting acknowledgement"), 1u);
  EXPECT_EQ(block_.tcb.recvNext, 30u);
}

TEST_F(StreamData, OversizedSegmentsAreDroppedNeverCopied) {
  openInitiator(block_, testConfig(8, 1400));
  for (size_t size : {size_t{1401}, size_t{65000}}) {
    SCOPED_TRACE(size);
    // Exactly sized, so that any read past it is caught.
    std::unique_ptr<uint8_t[]> segment(new uint8_t[size]);
    std::fill(segment.get(), segment.get() + size, 0x5a);
    trelk_win_info w{};
    w.type = TRELK_WIN_ACK;
    w.seq = 30;
    w.ack = 11;
    w.advertisedWindow = 8;
    const trelk_stream_sack_data none{};
    const size_t sentBefore = fakePlatform().sent.size();
    trelk_stream_tcb_event(&block_, &w, segment.get(), static_cast<uint32_t>(size), &none);
    EXPECT_EQ(block_.tcb.recvTop, 30u);
    EXPECT_EQ(block_.stats.receivedBytes, 0u);
    EXPECT_EQ(fakePlatform().sent.size(), sentBefore) << "nothing is acknowledged";
  }
  EXPECT_EQ(fakePlatform().countLog("exceeds the packet size 1400, dropped"), 2u);
  receive(30, 1, 1400);
  EXPECT_EQ(block_.tcb.recvTop, 31u);
}

TEST_F(StreamData, WriteQueuesSegmentsOfThePacketSize) {
  openInitiator(block_, testConfig(8, 1000));
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  utrelk_stream_hint hint = UTRELK_HINT_READ_WRITE_ERROR;
  EXPECT_EQ(utrelk_stream_write(&block_, data.data(), data.size(), &hint), 3000u);
  EXPECT_EQ(hint, UTRELK_HINT_OK);
  ASSERT_EQ(fakePlatform().sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(fakePlatform().sent[i].window.seq, 11u + i);
    EXPECT_EQ(fakePlatform().sent[i].data, std::vector<uint8_t>(data.begin() + 1000 * i, data.begin() + 1000 * (i + 1)));
  }
  EXPECT_EQ(block_.tcb.flightSize, 3);
  EXPECT_EQ(block_.stats.sentBytes, 3000u);
  EXPECT_EQ(block_.stats.userWrite, 1u);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, nullptr, 10), 0u);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), 0), 0u);
}

TEST_F(StreamData, WriterWaitsWhileUnsentSegmentsExceedTheCredit) {
  openInitiator(block_, testConfig(8, 100));
  const std::vector<uint8_t> data(1000, 1);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), 500u);
  EXPECT_EQ(utrelk_stream_not_sent_segments(&block_.tcb), 1u);
  EXPECT_EQ(utrelk_cwnd_get(&block_.tcb.cwnd), 0);
  fakePlatform().logLines.clear();
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), 0u);
  EXPECT_EQ(fakePlatform().countLog("Stream  does not accept more data notSent: 1, cwnd 0"), 1u);
  EXPECT_EQ(trelk_stream_tcb_can_write(&block_), 0);
}

TEST_F(StreamData, WritesOnAClosedSideAndFailedAllocations) {
  openInitiator(block_, testConfig(8, 100));
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  EXPECT_EQ(utrelk_stream_can_write(&block_, &hint), 100);
  fakePlatform().canAlloc = false;
  EXPECT_EQ(utrelk_stream_can_write(&block_, &hint), 0);
  EXPECT_EQ(block_.stats.sendSegmentAllocFailures, 1u);
  fakePlatform().failAlloc = true;
  const std::vector<uint8_t> data(300, 1);
  EXPECT_EQ(utrelk_stream_write(&block_, data.data(), data.size(), &hint), 0u);
  EXPECT_EQ(block_.stats.sendSegmentAllocFailures, 2u);
  fakePlatform().failAlloc = false;
  ASSERT_FALSE(trelk_stream_tcb_close(&block_));
  EXPECT_EQ(utrelk_stream_write(&block_, data.data(), data.size(), &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR);
  EXPECT_EQ(utrelk_stream_can_write(&block_, &hint), 0);
  EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR);
}

// A peer whose SYN|ACK takes segments of 0 bytes can be sent nothing: a write queues no empty
// segments that would use up sequence numbers never acknowledged.
TEST_F(StreamData, PeerTakingNoBytesGetsNoEmptySegments) {
  const trelk_stream_config cfg = testConfig(8, 100);
  trelk::test::initBlock(block_, cfg);
  trelk_stream_tcb_open(&block_);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  trelk_stream_config peer = cfg;
  peer.recvPacketSize = 0;
  const trelk_win_info synAck = trelk::test::synWindow(TRELK_WIN_SYN_ACK, 30, 11, peer);
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block_, &synAck, nullptr, 0, &none);
  ASSERT_EQ(block_.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
  ASSERT_EQ(block_.tcb.cfg.xmitPacketSize, 0);
  fakePlatform().sent.clear();
  utrelk_stream_hint hint = UTRELK_HINT_READ_WRITE_ERROR;
  EXPECT_EQ(utrelk_stream_can_write(&block_, &hint), 0);
  const std::vector<uint8_t> data(300, 1);
  EXPECT_EQ(utrelk_stream_write(&block_, data.data(), data.size(), &hint), 0u);
  EXPECT_EQ(hint, UTRELK_HINT_OK);
  EXPECT_EQ(block_.tcb.xmitSeq, 11u);
  EXPECT_EQ(fakePlatform().liveSegments, 0);
  EXPECT_TRUE(fakePlatform().sent.empty());
  EXPECT_EQ(fakePlatform().countLog("packet size 0"), 1u);
}

TEST_F(StreamData, WsrfRepeatsAnIdleAcknowledgementAtMostMaxRetransTimes) {
  trelk_stream_config cfg = testConfig(8, 1000, true);
  cfg.maxRetrans = 3;
  openInitiator(block_, cfg);
  receive(30, 1);
  const size_t before = fakePlatform().sent.size();
  for (int ms = 0; ms < 5000; ++ms) {
    fakePlatform().advance(1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
  }
  EXPECT_EQ(fakePlatform().sent.size() - before, 3u);
  EXPECT_EQ(fakePlatform().countLog("WSRF: EXTRA ACK"), 3u);
}

TEST_F(StreamData, WsrfAnnouncesAReopenedWindowAtOnce) {
  openInitiator(block_, testConfig(8, 1000, true));
  for (uint32_t s = 30; s < 38; ++s) receive(s, 1);
  EXPECT_EQ(utrelk_stream_advertised_window_size(&block_.tcb), 0);
  EXPECT_EQ(block_.tcb.ackSent, block_.tcb.recvTop);
  const size_t before = fakePlatform().sent.size();
  const uint8_t* data = nullptr;
  utrelk_stream_hint hint = UTRELK_HINT_OK;
  ASSERT_EQ(trelk_stream_tcb_read(&block_, &data, &hint), 100u);
  ASSERT_TRUE(trelk_stream_tcb_ack(&block_, data, 100));
  ASSERT_EQ(fakePlatform().sent.size(), before + 1);
  EXPECT_EQ(fakePlatform().sent.back().window.advertisedWindow, 1);
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 38u);
}

TEST_F(StreamData, SendFailureKeepsTheSegmentQueued) {
  openInitiator(block_, testConfig(8, 100));
  fakePlatform().failNextSends = 1;
  const std::vector<uint8_t> data(100, 4);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), 100u);
  EXPECT_TRUE(fakePlatform().sent.empty());
  EXPECT_EQ(block_.tcb.xmitLastSent, 11u);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(fakePlatform().sent.size(), 1u);
  EXPECT_EQ(fakePlatform().sent[0].window.seq, 11u);
}

}  // namespace

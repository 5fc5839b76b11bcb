#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream_fake.h"

namespace {

using trelk::test::fakePlatform;
using trelk::test::feed;
using trelk::test::initBlock;
using trelk::test::openInitiator;
using trelk::test::synWindow;
using trelk::test::testConfig;

class StreamStates : public trelk::test::StreamEngineTest {
 protected:
  uint32_t state() const { return block_.tcb.streamState; }
  const trelk::test::SentWindow& lastSent() const { return fakePlatform().sent.back(); }

};

TEST_F(StreamStates, InitiatorHandshake) {
  trelk_stream_config cfg = testConfig(8, 1000, true);
  initBlock(block_, cfg);
  trelk_stream_tcb_open(&block_);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_SYN_SENT));
  EXPECT_NE(block_.idCP, 0);
  EXPECT_EQ(block_.state, 1u);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(fakePlatform().sent.size(), 1u);
  const trelk_win_info& syn = lastSent().window;
  EXPECT_EQ(syn.type, TRELK_WIN_SYN);
  EXPECT_EQ(syn.seq, 10u);
  EXPECT_EQ(lastSent().bytes.size(), 28u);
  EXPECT_EQ(syn.xmitPacketSize, cfg.recvPacketSize);
  EXPECT_EQ(syn.xmitWinSize, cfg.recvWinSize);
  EXPECT_EQ(syn.timeoutMsec, cfg.timeoutMsec);
  EXPECT_EQ(syn.enableWSRF, 1);
  EXPECT_EQ(fakePlatform().countLog("SYN (RETRANS: 0)"), 1u);

  trelk_win_info synAck = synWindow(TRELK_WIN_SYN_ACK, 30, 11, cfg);
  synAck.idSP = 99;
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block_, &synAck, nullptr, 0, &none);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_OPEN));
  EXPECT_EQ(block_.idSP, 99);
  EXPECT_EQ(fakePlatform().notices[&block_].accepts, 1);
  ASSERT_EQ(fakePlatform().sent.size(), 2u);
  EXPECT_EQ(lastSent().window.type, TRELK_WIN_ACK);
  EXPECT_EQ(lastSent().window.seq, 11u);
  EXPECT_EQ(lastSent().window.ack, 30u);
  EXPECT_TRUE(lastSent().data.empty());

  const std::vector<uint8_t> data(10, 0xab);
  EXPECT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), data.size());
  EXPECT_EQ(lastSent().window.seq, 11u);
  EXPECT_EQ(lastSent().data, data);
}

TEST_F(StreamStates, AnswererHandshake) {
  const trelk_stream_config cfg = testConfig();
  initBlock(block_, cfg);
  trelk_win_info syn = synWindow(TRELK_WIN_SYN, 10, 0, cfg);
  syn.idCP = 5;
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block_, &syn, nullptr, 0, &none);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_SYN_RCVD));
  EXPECT_EQ(block_.idCP, 5);
  EXPECT_NE(block_.idSP, 0);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(fakePlatform().sent.size(), 1u);
  EXPECT_EQ(lastSent().window.type, TRELK_WIN_SYN_ACK);
  EXPECT_EQ(lastSent().window.seq, 30u);
  EXPECT_EQ(lastSent().window.ack, 11u);

  feed(block_, TRELK_WIN_SYN, 10, 0);
  EXPECT_EQ(fakePlatform().countLog("Syn packet retransmission"), 1u);
  feed(block_, TRELK_WIN_ACK, 12, 30, 8);  // not the handshake's last packet
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_SYN_RCVD));
  feed(block_, TRELK_WIN_ACK, 11, 30, 8);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_OPEN));
  EXPECT_EQ(fakePlatform().notices[&block_].accepts, 1);

  const uint8_t byte = 1;
  EXPECT_EQ(trelk_stream_tcb_write(&block_, &byte, 1), 1u);
  EXPECT_EQ(lastSent().window.seq, 30u);
}

TEST_F(StreamStates, FinInSynRcvdClosesOnlyWhenItMatches) {
  initBlock(block_, testConfig());
  trelk_win_info syn = synWindow(TRELK_WIN_SYN, 10, 0, testConfig());
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block_, &syn, nullptr, 0, &none);
  feed(block_, TRELK_WIN_FIN_ACK, 11, 31);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_SYN_RCVD));
  fakePlatform().logLines.clear();
  feed(block_, TRELK_WIN_FIN_ACK, 11, 30);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
  EXPECT_EQ(fakePlatform().countLog("STATE: wSYN_RCVD -> wCLOSED"), 1u);
  EXPECT_EQ(fakePlatform().notices[&block_].accepts, 0);
}

TEST_F(StreamStates, Negotiation) {
  struct Case {
    uint16_t offeredWindow;
    uint16_t expectedWindow;
  };
  for (const Case c : {Case{0, 1}, Case{3, 3}, Case{8, 8}, Case{200, 8}}) {
    SCOPED_TRACE(c.offeredWindow);
    fakePlatform().reset();
    trelk_stream_s block{};
    const trelk_stream_config cfg = testConfig(8, 1000);
    initBlock(block, cfg);
    trelk_stream_tcb_open(&block);
    trelk_stream_config peer = cfg;
    peer.recvWinSize = peer.xmitWinSize = c.offeredWindow;
    peer.recvPacketSize = 1400;
    peer.xmitPacketSize = 600;
    peer.timeoutMsec = 999;
    peer.maxRetrans = 2;
    peer.enableWSRF = 1;
    trelk_win_info synAck = synWindow(TRELK_WIN_SYN_ACK, 30, 11, peer);
    trelk_limit_stream_config(&block.tcb, &synAck);
    EXPECT_EQ(block.tcb.cfg.xmitWinSize, c.expectedWindow);
    EXPECT_EQ(block.tcb.cfg.recvWinSize, c.expectedWindow);
    EXPECT_EQ(block.tcb.cfg.xmitPacketSize, 1000);
    EXPECT_EQ(block.tcb.cfg.recvPacketSize, 600);
    EXPECT_EQ(block.tcb.cfg.timeoutMsec, 100) << "the time-out is always our own";
    EXPECT_EQ(block.tcb.cfg.maxRetrans, 2);
    EXPECT_EQ(block.tcb.cfg.enableWSRF, 1);
  }
}

TEST_F(StreamStates, UnansweredSynIsSentMaxRetransPlusOneTimesThenReleased) {
  trelk_stream_config cfg = testConfig();
  cfg.maxRetrans = 2;
  initBlock(block_, cfg);
  trelk_stream_tcb_open(&block_);
  const trelk_clock_stamp start = fakePlatform().now;
  std::vector<trelk_clock_stamp> synTimes;
  for (int ms = 0; ms <= 1000; ++ms) {
    const size_t before = fakePlatform().sent.size();
    trelk_stream_tcb_check_xmit(&block_, true, false);
    if (fakePlatform().sent.size() > before) synTimes.push_back(fakePlatform().now - start);
    fakePlatform().advance(1);
  }
  EXPECT_EQ(synTimes, (std::vector<trelk_clock_stamp>{0, 200, 400}));
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_SYN), 3u);
  // Released at 600, then at every expiry of the re-armed control timer.
  EXPECT_EQ(fakePlatform().countLog("retransCount > tcb->cfg.maxRetrans, releasing the stream"), 5u);
  EXPECT_EQ(fakePlatform().notices[&block_].resets, 5);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_SYN_SENT));
}

TEST_F(StreamStates, FailedSynSendIsRetriedWithoutCounting) {
  trelk_stream_config cfg = testConfig();
  cfg.maxRetrans = 0;
  initBlock(block_, cfg);
  trelk_stream_tcb_open(&block_);
  fakePlatform().failNextSends = 1;
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(block_.tcb.retransCount, 0);
  fakePlatform().advance(200);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_SYN), 1u);
  EXPECT_EQ(fakePlatform().countLog("releasing the stream"), 0u);
}

TEST_F(StreamStates, RstAbortsInEveryState) {
  for (uint32_t s = ST_IDLE; s <= ST_CLOSED_ABORTED; ++s) {
    SCOPED_TRACE(s);
    fakePlatform().reset();
    trelk_stream_s block{};
    initBlock(block, testConfig());
    block.tcb.streamState = s;
    feed(block, TRELK_WIN_RST, 1, 1);
    EXPECT_EQ(block.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
    EXPECT_TRUE(fakePlatform().sent.empty());
    if (s != ST_CLOSED_ABORTED) {
      EXPECT_EQ(block.events & TRELK_EV_CLOSED, TRELK_EV_CLOSED);
      EXPECT_EQ(fakePlatform().notices[&block].endStats, 1);
    }
  }
}

TEST_F(StreamStates, ClosedStreamAnswersDataWithResetAndResetWithNothing) {
  for (uint32_t closed : {ST_CLOSED, ST_CLOSED_ABORTED}) {
    fakePlatform().reset();
    trelk_stream_s block{};
    openInitiator(block, testConfig());
    block.tcb.streamState = closed;
    feed(block, TRELK_WIN_ACK, 30, 11, 8, {1, 2, 3});
    ASSERT_EQ(fakePlatform().sent.size(), 1u);
    EXPECT_EQ(fakePlatform().sent[0].window.type, TRELK_WIN_RST);
    EXPECT_EQ(fakePlatform().sent[0].window.seq, block.tcb.xmitSeq);
    feed(block, TRELK_WIN_RST, 30, 11);
    EXPECT_EQ(fakePlatform().sent.size(), 1u);
    trelk_stream_tcb_check_xmit(&block, true, true);
    EXPECT_EQ(fakePlatform().sent.size(), 1u) << "a closed stream sends nothing on its own";
    utrelk_stream_hint hint = UTRELK_HINT_OK;
    const uint8_t* data = nullptr;
    EXPECT_EQ(trelk_stream_tcb_read(&block, &data, &hint), 0u);
    EXPECT_EQ(hint, UTRELK_HINT_CLOSED);
    utrelk_stream_release(&block);
  }
}

TEST_F(StreamStates, UnexpectedTypesAreLoggedAndIgnored) {
  initBlock(block_, testConfig());
  feed(block_, TRELK_WIN_ACK, 1, 1);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_IDLE));
  EXPECT_EQ(fakePlatform().countLog("Stream in state 0 could not handle window of type 16"), 1u);

  trelk_stream_s open{};
  openInitiator(open, testConfig());
  feed(open, TRELK_WIN_SYN, 30, 11);
  EXPECT_EQ(open.tcb.streamState, static_cast<uint32_t>(ST_OPEN));
  EXPECT_EQ(fakePlatform().countLog("Stream in state 3 could not handle window of type 128"), 1u);
  EXPECT_TRUE(fakePlatform().sent.empty());
  utrelk_stream_release(&open);

  trelk_stream_s synSent{};
  initBlock(synSent, testConfig());
  trelk_stream_tcb_open(&synSent);
  fakePlatform().logLines.clear();
  feed(synSent, TRELK_WIN_ACK, 30, 11);
  EXPECT_EQ(synSent.tcb.streamState, static_cast<uint32_t>(ST_SYN_SENT));
  EXPECT_EQ(fakePlatform().countLog("could not handle"), 0u) << "ignored silently";
}

TEST_F(StreamStates, CloseBeforeOpenSendsNothing) {
  initBlock(block_, testConfig());
  trelk_stream_tcb_open(&block_);
  EXPECT_TRUE(trelk_stream_tcb_close(&block_));
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
  EXPECT_EQ(block_.events & TRELK_EV_CLOSED, TRELK_EV_CLOSED);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_TRUE(fakePlatform().sent.empty());
}

TEST_F(StreamStates, FinWaitsForTheLastDataAcknowledgement) {
  openInitiator(block_, testConfig());
  const std::vector<uint8_t> data(1500, 7);
  ASSERT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), data.size());
  EXPECT_FALSE(trelk_stream_tcb_close(&block_));
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_FIN_WAIT_1));
  EXPECT_EQ(block_.events & TRELK_EV_WRITE_END, TRELK_EV_WRITE_END);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 0u);
  feed(block_, TRELK_WIN_ACK, 30, 12, 8);  // first segment only
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 0u);
  feed(block_, TRELK_WIN_ACK, 30, 13, 8);  // all data: the FIN goes at the next check
  EXPECT_EQ(block_.tcb.timeoutStamp, fakePlatform().now);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 1u);
  EXPECT_EQ(block_.tcb.finSent, 13u);
  EXPECT_EQ(block_.tcb.xmitSeq, 14u);
  feed(block_, TRELK_WIN_ACK, 30, 14, 8);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_FIN_WAIT_2));
  feed(block_, TRELK_WIN_FIN_ACK, 30, 14);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_TIME_WAIT));
  EXPECT_EQ(block_.events & TRELK_EV_READ_END, TRELK_EV_READ_END);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
  // The peer's FIN is acknowledged on the way out.
  EXPECT_EQ(fakePlatform().sent.back().window.type, TRELK_WIN_ACK);
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 31u);
}

TEST_F(StreamStates, FailedFinIsPutBackAndRetried) {
  openInitiator(block_, testConfig());
  ASSERT_FALSE(trelk_stream_tcb_close(&block_));
  fakePlatform().failNextSends = 1;
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(block_.tcb.finSent, 0u);
  EXPECT_EQ(block_.tcb.xmitSeq, 11u);
  EXPECT_EQ(block_.tcb.xmitFirst, 11u);
  fakePlatform().advance(100);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 1u);
  EXPECT_EQ(block_.tcb.finSent, 11u);
}

TEST_F(StreamStates, UnacknowledgedFinClosesAfterMaxRetrans) {
  trelk_stream_config cfg = testConfig();
  cfg.maxRetrans = 2;
  openInitiator(block_, cfg);
  ASSERT_FALSE(trelk_stream_tcb_close(&block_));
  for (int ms = 0; ms < 1000 && state() != ST_CLOSED; ++ms) {
    trelk_stream_tcb_check_xmit(&block_, true, false);
    fakePlatform().advance(1);
  }
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 3u);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_RST), 0u);
}

// The transmit check at the end of a received window may close the stream because its FIN went
// out too often; what the window says next must not bring the stream back.
TEST_F(StreamStates, StreamClosedWhileHandlingAWindowStaysClosed) {
  struct Case {
    const char* name;
    bool peerFinFirst;  // ST_CLOSING before the last window, else ST_FIN_WAIT_1
    uint8_t type;
    uint32_t ack;
  };
  const Case cases[] = {
      {"peer's FIN in FIN_WAIT_1", false, TRELK_WIN_FIN_ACK, 11},
      {"ack of our FIN in CLOSING", true, TRELK_WIN_ACK, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    trelk_stream_config cfg = testConfig();
    cfg.maxRetrans = 0;
    openInitiator(block_, cfg);
    ASSERT_FALSE(trelk_stream_tcb_close(&block_));
    trelk_stream_tcb_check_xmit(&block_, true, false);
    ASSERT_EQ(fakePlatform().countSent(TRELK_WIN_FIN_ACK), 1u);
    if (c.peerFinFirst) {
      feed(block_, TRELK_WIN_FIN_ACK, 30, 11);
      ASSERT_EQ(state(), static_cast<uint32_t>(ST_CLOSING));
    }
    fakePlatform().advance(cfg.timeoutMsec);
    feed(block_, c.type, c.peerFinFirst ? 31 : 30, c.ack, 8);
    EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
    EXPECT_EQ(fakePlatform().notices[&block_].endStats, 1);
    trelk_stream_tcb_check_xmit(&block_, true, false);
    EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
    EXPECT_EQ(fakePlatform().notices[&block_].endStats, 1);
  }
}

TEST_F(StreamStates, PeerClosesFirst) {
  openInitiator(block_, testConfig());
  feed(block_, TRELK_WIN_FIN_ACK, 30, 11);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSE_WAIT));
  EXPECT_EQ(block_.events & (TRELK_EV_READ_END | TRELK_EV_WRITE_END), TRELK_EV_READ_END | TRELK_EV_WRITE_END);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().sent.back().window.ack, 31u) << "the FIN is acknowledged";
  EXPECT_FALSE(trelk_stream_tcb_close(&block_));
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_LAST_ACK));
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(fakePlatform().sent.back().window.type, TRELK_WIN_FIN_ACK);
  EXPECT_EQ(fakePlatform().sent.back().window.seq, 11u);
  feed(block_, TRELK_WIN_FIN_ACK, 30, 11);  // the peer's FIN again, our FIN not yet acknowledged
  EXPECT_EQ(fakePlatform().countLog("Retransmission of FIN|ACK"), 1u);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_LAST_ACK));
  feed(block_, TRELK_WIN_ACK, 31, 12, 8);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
  EXPECT_EQ(fakePlatform().notices[&block_].endStats, 1);
}

// The peer's sequence numbers wrap: its FIN may carry 0, a number like any other.
TEST_F(StreamStates, APeerFinAtSequenceZeroEndsTheStream) {
  struct Case {
    const char* name;
    uint32_t peerFirstSeq;
    std::vector<uint8_t> data;  // sent just before the FIN
  };
  const Case cases[] = {
      {"FIN first", 0, {}},
      {"one byte at 0xFFFFFFFF, then the FIN", 0xFFFFFFFFu, {'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utrelk_stream_release(&block_);
    fakePlatform().reset();
    openInitiator(block_, testConfig(), c.peerFirstSeq);
    if (!c.data.empty()) feed(block_, TRELK_WIN_ACK, c.peerFirstSeq, 11, 8, c.data);
    feed(block_, TRELK_WIN_FIN_ACK, 0, 11);
    EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSE_WAIT));
    utrelk_stream_hint hint = UTRELK_HINT_OK;
    const uint8_t* data = nullptr;
    if (!c.data.empty()) {
      ASSERT_EQ(trelk_stream_tcb_read(&block_, &data, &hint), c.data.size());
      EXPECT_EQ(hint, UTRELK_HINT_OK);
      ASSERT_TRUE(trelk_stream_tcb_ack(&block_, data, c.data.size()));
    }
    // The end of the stream is reported, and stays reported.
    for (int read = 0; read < 2; ++read) {
      EXPECT_EQ(trelk_stream_tcb_read(&block_, &data, &hint), 0u);
      EXPECT_EQ(hint, UTRELK_HINT_READ_WRITE_ERROR) << read;
    }
    trelk_stream_tcb_check_xmit(&block_, true, false);
    ASSERT_FALSE(fakePlatform().sent.empty());
    EXPECT_EQ(fakePlatform().sent.back().window.ack, 1u) << "the FIN is acknowledged";
  }
}

TEST_F(StreamStates, SimultaneousCloseGoesThroughClosing) {
  openInitiator(block_, testConfig());
  ASSERT_FALSE(trelk_stream_tcb_close(&block_));
  trelk_stream_tcb_check_xmit(&block_, true, false);
  ASSERT_EQ(block_.tcb.finSent, 11u);
  feed(block_, TRELK_WIN_FIN_ACK, 30, 11);  // the peer's FIN, ours not yet acknowledged
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSING));
  feed(block_, TRELK_WIN_ACK, 31, 12, 8);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_TIME_WAIT));
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED));
}

TEST_F(StreamStates, ForcedCloseAndLostConnection) {
  openInitiator(block_, testConfig());
  EXPECT_TRUE(trelk_stream_tcb_force_close(&block_));
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED_ABORTED));
  ASSERT_EQ(fakePlatform().sent.size(), 1u);
  EXPECT_EQ(fakePlatform().sent[0].window.type, TRELK_WIN_RST);
  EXPECT_TRUE(trelk_stream_tcb_force_close(&block_));
  EXPECT_EQ(fakePlatform().sent.size(), 1u);

  trelk_stream_s closed{}, released{}, early{};
  openInitiator(closed, testConfig());
  trelk_stream_tcb_on_connection_closed(&closed);
  EXPECT_EQ(closed.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  EXPECT_EQ(fakePlatform().countSent(TRELK_WIN_RST), 1u);
  openInitiator(released, testConfig());
  trelk_stream_tcb_on_connection_released(&released);
  EXPECT_EQ(released.tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  EXPECT_TRUE(fakePlatform().sent.empty());
  initBlock(early, testConfig());
  trelk_stream_tcb_open(&early);
  trelk_stream_tcb_on_connection_closed(&early);
  EXPECT_EQ(early.tcb.streamState, static_cast<uint32_t>(ST_SYN_SENT));
  EXPECT_EQ(fakePlatform().notices[&early].resets, 1);
  for (auto* b : {&closed, &released, &early}) utrelk_stream_release(b);
}

TEST_F(StreamStates, NoBuffersMeansNoOpenStream) {
  fakePlatform().provideBuffers = false;
  initBlock(block_, testConfig());
  trelk_stream_tcb_open(&block_);
  trelk_stream_tcb_check_xmit(&block_, true, false);
  feed(block_, TRELK_WIN_SYN_ACK, 30, 11);
  trelk_win_info synAck = synWindow(TRELK_WIN_SYN_ACK, 30, 11, testConfig());
  const trelk_stream_sack_data none{};
  trelk_stream_tcb_event(&block_, &synAck, nullptr, 0, &none);
  EXPECT_EQ(state(), static_cast<uint32_t>(ST_CLOSED_ABORTED));
  EXPECT_EQ(fakePlatform().notices[&block_].accepts, 0);
  EXPECT_EQ(fakePlatform().sent.back().window.type, TRELK_WIN_RST);
}

TEST_F(StreamStates, NextEventAndNames) {
  openInitiator(block_, testConfig());
  const std::vector<uint8_t> data(10, 1);
  ASSERT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), data.size());
  block_.tcb.timeoutStamp = fakePlatform().now + 5000;
  trelk_clock_stamp next = fakePlatform().now + 100000;
  trelk_stream_tcb_update_next_event(&block_, &next);
  EXPECT_EQ(next, block_.tcb.dataTimeoutStamp);
  block_.tcb.streamState = ST_CLOSED;
  next = 1;
  trelk_stream_tcb_update_next_event(&block_, &next);
  EXPECT_EQ(next, 1u);
  EXPECT_STREQ(trelk_stream_state_name(&block_), "wCLOSED");
  block_.tcb.streamState = 42;
  EXPECT_STREQ(trelk_stream_tcb_state_name(&block_.tcb), "w???");
  block_.tcb.streamState = ST_CLOSED;
}

// A stream with nothing a timer can change gives no next event, so its pulse sleeps: waiting for
// a SYN (no configuration yet, so its time-out stamp comes round at once), and open with nothing
// outstanding. An extra acknowledgement still due, and data in flight, are events.
TEST_F(StreamStates, IdleStreamsHaveNoNextEvent) {
  const auto nextEvent = [&] {
    trelk_clock_stamp next = fakePlatform().now + 5000;
    trelk_stream_tcb_update_next_event(&block_, &next);
    return next - fakePlatform().now;
  };
  initBlock(block_, testConfig());
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(nextEvent(), 5000u) << "waiting for a SYN";
  openInitiator(block_, testConfig(8, 1000, false));
  trelk_stream_tcb_check_xmit(&block_, true, false);
  EXPECT_EQ(nextEvent(), 5000u) << "open, nothing outstanding";
  const std::vector<uint8_t> data(10, 1);
  ASSERT_EQ(trelk_stream_tcb_write(&block_, data.data(), data.size()), data.size());
  EXPECT_EQ(nextEvent(), block_.tcb.rto) << "data in flight";

  trelk_stream_s wsrf{};
  initBlock(wsrf, testConfig(8, 1000, true));
  openInitiator(wsrf, testConfig(8, 1000, true));
  wsrf.tcb.ackStamp = fakePlatform().now + 700;
  trelk_clock_stamp next = fakePlatform().now + 5000;
  trelk_stream_tcb_update_next_event(&wsrf, &next);
  EXPECT_EQ(next, wsrf.tcb.ackStamp) << "an extra acknowledgement due";
  wsrf.tcb.ackWSRFcount = wsrf.tcb.cfg.maxRetrans;
  next = fakePlatform().now + 5000;
  trelk_stream_tcb_update_next_event(&wsrf, &next);
  EXPECT_EQ(next, fakePlatform().now + 5000) << "all extra acknowledgements sent";
  utrelk_stream_release(&wsrf);
}

TEST_F(StreamStates, ConcurrentOpensGetDistinctIds) {
  fakePlatform().captureLog = false;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<uint16_t>> ids(2);
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      trelk_stream_s block{};
      for (int i = 0; i < kPerThread; ++i) {
        initBlock(block, testConfig());
        trelk_stream_tcb_open(&block);
        mine.push_back(block.idCP);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace

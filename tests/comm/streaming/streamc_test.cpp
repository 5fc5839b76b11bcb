/*
 * Exercises StreamC over a rig of two framings, a_ and b_. Most tests open a pair of streams,
 * local and peer, then send, read, close or cut the link and check what each handler or call
 * reports; others build a single stream on a_ and look at its engine block, or hand packets
 * straight to put. Handlers finish asynchronously, so their outcomes are kept in Result objects
 * that the tests wait on with a limit. StreamCAccess opens the stream's inner state, and the log
 * is flushed or waited for before its lines are trusted.
 */
#include "comm/streaming/streamc.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/stream_singleton.h"
#include "comm/streaming/streamc_error.h"
#include "support/clocked_call.h"
#include "support/log_levels.h"
#include "support/manual_clock.h"
#include "support/shared_io_drain.h"
#include "support/stream_rig.h"
#include "util/trelk_error.h"
#include "utrelk/src/utrelk/utrelk_stream_platform.h"

namespace trelk {
namespace {

using test::IoResult;
using test::Result;
using test::StreamCAccess;
using test::waitUntil;

class StreamCTest : public test::StreamRig {};

// The same rig on a manual clock: the streams' pulses run when the test moves it.
class ManualStreamCTest : public test::StreamRig {
 protected:
  // manual_ is initialised after the base part of the fixture, and a base constructor cannot reach
  // this override, so the rig can get this clock only from calls made after construction.
  std::shared_ptr<Clock> makeClock() override { return manual_; }
  void idle() override { manual_->runDue(); }
  // openPair, with the clock moved while the open waits on it.
  std::pair<std::shared_ptr<StreamingInterface>, std::shared_ptr<StreamC>> openPairDriven(
      std::shared_ptr<FramingStreamConfig> config) {
    // An open that waits on this clock would hang if nothing moved it, so the call is run while
    // the clock goes forward in steps of 10. Capturing config by reference is fine because the
    // result is returned before this function ends.
    return test::runOnManualClockInSteps(*manual_, [&] { return openPair(config); }, 10);
  }

  const std::shared_ptr<test::ManualClock> manual_ = std::make_shared<test::ManualClock>();
};

// Boost compares error codes by value and by category object, so the address checks matter as much
// as the numbers: there must be one category object, reached by either route.
TEST(StreamCError, CategoryAndMessages) {
  const boost::system::error_category& c = get_streamc_error_category();
  EXPECT_STREQ(c.name(), "Stream errors");
  EXPECT_EQ(&c, &streamc_error_category);
  const char* texts[] = {"Ok", "Stream Closed", "Invalid Stream", "Read or write error", "Argument Error",
                         "Unable to acknowledge data", "Acknowledging too much data"};
  // The index is the error value, so the order of the texts is part of the check: value 4 must
  // read "Argument Error", which matches the value 4 expected below for
  // UTRELK_HINT_ARGUMENT_ERROR. Value 9 lies past the table and gets the default text with its
  // number in it.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c.message(i), texts[i]);
  EXPECT_EQ(c.message(9), "default stream error message 9");
  EXPECT_EQ(make_error_code(UTRELK_HINT_ARGUMENT_ERROR).value(), 4);
  EXPECT_EQ(&make_error_code(UTRELK_HINT_OK).category(), &c);
}

// The block is initialised but never registered, so the lookup finds no stream for it. The
// engine's callbacks must then answer false instead of reaching for one. Allocating and freeing a
// segment takes no block and works regardless.
TEST(StreamRegistry, UnregisteredBlockSendsNothingAndIsNotReliable) {
  trelk_stream_s block;
  utrelk_stream_init_data_structure(&block);
  EXPECT_FALSE(StreamSingleton::get().getStream(&block));
  EXPECT_FALSE(build_and_send_packet(&block, TRELK_WIN_ACK, 1, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_FALSE(utrelk_stream_is_connection_reliable(&block));
  EXPECT_TRUE(utrelk_stream_can_alloc_send_segment());
  void* p = utrelk_stream_alloc_send_segment(16);
  EXPECT_NE(p, nullptr);
  utrelk_stream_free_send_segment(p);
}

TEST_F(StreamCTest, TenMegabytesBothWaysArriveIntact) {
  // The stream's per-segment trace lines took a third of the run's CPU, the log thread's share
  // included; nothing here reads them.
  test::logOnly(LogMask::FATAL | LogMask::ERR | LogMask::WARN);
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  test::expectBothWays(local, peer, 10 * 1024 * 1024, 60);
}

TEST_F(StreamCTest, LossyLinkDeliversIntactAndOrderlyCloseGivesZero) {
  // Protected as after a handshake, so that the CRYPTO payload's data path is the real one.
  std::vector<uint8_t> material(96);
  // The bytes need only be fixed and the same for both ends. The cast wraps the larger values: i =
  // 50 gives 251, i = 51 gives 256, stored as 0.
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 5 + 1);
  // The two ends share the material but take opposite flags; each call must succeed before the
  // pair is opened over the protected link.
  ASSERT_TRUE(a_->useAes(true, material));
  ASSERT_TRUE(b_->useAes(false, material));
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  // Loss starts once the pair is open, so the opening itself runs without it. From here 2% is set
  // on each side, and the data can arrive whole only if lost segments are sent again.
  a_->setLoss(0.02, 7);
  b_->setLoss(0.02, 8);
  const size_t n = 2 * 1024 * 1024;
  const std::vector<uint8_t> up = test::patternBytes(n, 3);
  // The reader runs before the write begins. With nobody reading, the receive window could fill
  // and the 2 MiB write might not complete.
  auto reader = std::make_shared<test::HashingReader>(peer, n);
  reader->start();
  Result<IoResult> written;
  // The write is given a bare pointer, so up has to stay alive until the handler has run; the wait
  // below sees to that.
  local->asyncWriteAll(up.data(), up.size(),
                       [&](const boost::system::error_code& e, size_t c) { written.set(IoResult{e, c}); });
  ASSERT_TRUE(written.wait(60000));
  ASSERT_TRUE(reader->done.wait(60000));
  EXPECT_EQ(reader->done.get().count, n);
  EXPECT_EQ(reader->hash(), test::fnv1a(up.data(), n));
  // Loss is switched off before the close, so the closing exchange is not held up by
  // retransmissions.
  a_->setLoss(0, 1);
  b_->setLoss(0, 1);

  Result<boost::system::error_code> closedLocal, closedPeer;
  // Both closes are under way before either is waited for, so neither wait depends on a close that
  // has not been asked for yet.
  local->asyncClose([&](const boost::system::error_code& e) { closedLocal.set(e); });
  peer->asyncClose([&](const boost::system::error_code& e) { closedPeer.set(e); });
  ASSERT_TRUE(closedLocal.wait(30000));
  ASSERT_TRUE(closedPeer.wait(30000));
  EXPECT_EQ(closedLocal.get().value(), 0);
  // A close reports its 0 in the Trelk category, whereas a zero-length write reports its 0 in the
  // stream category. The two codes do not compare equal, so callers that mix them must test the
  // value.
  EXPECT_EQ(&closedLocal.get().category(), &TrelkErrorCategoryContainer::category());
  EXPECT_EQ(closedPeer.get().value(), 0);
  // Already closed: at once, still 0.
  Result<boost::system::error_code> again;
  local->asyncClose([&](const boost::system::error_code& e) { again.set(e); });
  ASSERT_TRUE(again.wait(2000));
  EXPECT_EQ(again.get().value(), 0);
}

TEST_F(StreamCTest, PendingCloseHandlerGetsConnectionAbortedAfterForcedClose) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  // The device does not answer the FIN, so the close waits; the forced close ends it.
  b_->setBlackHole(true);
  Result<boost::system::error_code> closed;
  local->asyncClose([&](const boost::system::error_code& e) { closed.set(e); });
  // Here the wait is meant to run out: 100 ms without a report shows that the close is still
  // pending when forceClose comes.
  EXPECT_FALSE(closed.wait(100));
  EXPECT_TRUE(local->forceClose());
  ASSERT_TRUE(closed.wait(2000));
  EXPECT_EQ(closed.get().value(), 31);
  // The pending close and the forced close both end the stream, but the handler must hear of it
  // once.
  EXPECT_EQ(closed.count(), 1u);
}

TEST_F(StreamCTest, ZeroLengthOperationsAndNothingReadable) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  Result<IoResult> wrote;
  uint8_t byte = 0;
  // An empty write completes with success although nothing is sent, and its code comes from the
  // stream category.
  local->asyncWriteSome(&byte, 0, [&](const boost::system::error_code& e, size_t c) { wrote.set(IoResult{e, c}); });
  ASSERT_TRUE(wrote.wait(2000));
  EXPECT_EQ(wrote.get().error.value(), 0);
  EXPECT_EQ(wrote.get().error.message(), "Ok");
  EXPECT_EQ(&wrote.get().error.category(), &get_streamc_error_category());
  EXPECT_EQ(wrote.get().count, 0u);

  Result<IoResult> read;
  local->asyncReadSome(&byte, 0, [&](const boost::system::error_code& e, size_t c) { read.set(IoResult{e, c}); });
  ASSERT_TRUE(read.wait(2000));
  // An empty read is refused, unlike the empty write above: 4 is the value of
  // UTRELK_HINT_ARGUMENT_ERROR.
  EXPECT_EQ(read.get().error.value(), 4);
  EXPECT_EQ(read.get().count, 0u);

  // Starting at 99 makes the later 0 meaningful: recv itself must have written it, even though
  // there was nothing to read.
  size_t received = 99;
  uint8_t buffer[10];
  EXPECT_EQ(local->recv(buffer, sizeof buffer, received), Framing::NONE_AVAIL);
  EXPECT_EQ(received, 0u);
  // A buffer of size 0 is an error, not a case of nothing available, so a polling caller can tell
  // the two apart.
  EXPECT_EQ(local->recv(buffer, 0, received), Framing::ERR);
  EXPECT_FALSE(local->available());

  size_t sent = 0;
  const uint8_t hello[] = {'h', 'i'};
  EXPECT_EQ(local->send(hello, sizeof hello, sent), Framing::SUCCESS);
  EXPECT_EQ(sent, 2u);
  ASSERT_TRUE(waitUntil([&] { return peer->available(); }, 5000));
  EXPECT_EQ(peer->recv(buffer, sizeof buffer, received), Framing::SUCCESS);
  EXPECT_EQ(received, 2u);
  EXPECT_EQ(std::memcmp(buffer, hello, 2), 0);

  EXPECT_TRUE(local->forceClose());
  // After the forced close a send reports CLOSED at once, and does not accept bytes that could no
  // longer leave.
  EXPECT_EQ(local->send(hello, sizeof hello, sent), Framing::CLOSED);
}

TEST_F(StreamCTest, SecondReadReplacesTheFirstWhichCompletesAborted) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  // Separate buffers show where the byte lands: the 7 must be in second, the buffer of the read
  // that is still valid.
  uint8_t first[10], second[10];
  Result<IoResult> r1, r2;
  local->asyncReadSome(first, sizeof first, [&](const boost::system::error_code& e, size_t c) { r1.set(IoResult{e, c}); });
  local->asyncReadSome(second, sizeof second, [&](const boost::system::error_code& e, size_t c) { r2.set(IoResult{e, c}); });
  ASSERT_TRUE(r1.wait(2000));
  EXPECT_EQ(r1.get().error, boost::asio::error::operation_aborted);
  EXPECT_EQ(r1.get().count, 0u);
  // The replacing read must not be completed along with the replaced one; it stays pending until
  // the peer sends.
  EXPECT_FALSE(r2.wait(50));
  size_t sent = 0;
  const uint8_t x[] = {7};
  EXPECT_EQ(peer->send(x, 1, sent), Framing::SUCCESS);
  ASSERT_TRUE(r2.wait(5000));
  EXPECT_EQ(r2.get().count, 1u);
  EXPECT_EQ(second[0], 7);
  // Checked after the byte has arrived, so a second completion of the replaced read would show
  // here.
  EXPECT_EQ(r1.count(), 1u);
}

// The milliseconds of the first logged line "<prefix><ms><suffix>", or `none` when there is none.
// The milliseconds of every line with `prefix`, the number, then `suffix`.
std::vector<long> loggedMs(const std::vector<test::CaptureLog::Line>& lines,
                           const std::string& prefix, const std::string& suffix) {
  std::vector<long> out;
  for (const auto& l : lines) {
    const size_t at = l.text.find(prefix);
    if (at == std::string::npos) continue;
    // The suffix is searched for from the end of the prefix, so the length taken below cannot go
    // negative. A line with the prefix but another ending is skipped.
    const size_t end = l.text.find(suffix, at + prefix.size());
    if (end == std::string::npos) continue;
    // "timeout too large 5998 setting timeout to 100ms" yields 5998. std::stol throws when no
    // number follows the prefix, so the prefix must reach right up to the digits.
    out.push_back(std::stol(l.text.substr(at + prefix.size(), end - at - prefix.size())));
  }
  return out;
}

// Some value within (low, high]. The stream's own pulse may log a line of the same kind (an
// engine event already overdue on a loaded machine), so the line of the test's call is any one.
::testing::AssertionResult someWithin(const std::vector<long>& values, long low, long high) {
  std::string seen;
  for (long v : values) {
    // The upper end counts and the lower does not: in (5500, 6000], 6000 passes because the call
    // may take no measurable time, and 5500 fails.
    if (v > low && v <= high) return ::testing::AssertionSuccess();
    seen += " " + std::to_string(v);
  }
  return ::testing::AssertionFailure() << "none in (" << low << ", " << high << "]:" << seen;
}

TEST_F(StreamCTest, PulseOutsideItsRangeIsLoggedAndBecomes100ms) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  auto s = std::dynamic_pointer_cast<StreamC>(local);
  StreamCAccess::resetPulse(*s, 6000);
  ASSERT_TRUE(capture_->flush());
  for (const auto& l : capture_->lines()) {
    if (l.text.find("timeout too large ") != std::string::npos) {
      // This checks just the level of the lines found; that there is such a line is checked by
      // someWithin below.
      EXPECT_EQ(l.level, LogMask::ERR);
    }
  }
  // 6000 ms less the time the call took, which a slow (sanitized, loaded) build stretches.
  EXPECT_TRUE(someWithin(
      loggedMs(capture_->lines(), "timeout too large ", " setting timeout to 100ms"), 5500, 6000));
  // Time spent in the call pushes the value further down, so the accepted range runs from -20
  // towards -500. The lines of the first call are still captured, but their prefix differs.
  StreamCAccess::resetPulse(*s, -20);
  ASSERT_TRUE(capture_->flush());
  EXPECT_TRUE(someWithin(
      loggedMs(capture_->lines(), "negative timeout ", "ms changing timeout to 100ms"), -500, -20));
}

TEST_F(StreamCTest, SixSackPairsReachTheEngineAsFour) {
  auto config = test::defaultStreamConfig();
  // The window size is also the number of send records, so the 16 here has to match the size check
  // and the modulus further down.
  config->xmitWinSize = config->recvWinSize = 16;
  auto [local, peer] = openPair(config);
  ASSERT_TRUE(local && peer);
  auto s = std::dynamic_pointer_cast<StreamC>(local);
  // Nothing the device sends arrives: what the stream sends stays unacknowledged.
  b_->setBlackHole(true);
  // The size is taken from the stream's own packet size, so the engine cuts the data into exactly
  // four segments, numbered first to first + 3.
  const std::vector<uint8_t> data = test::patternBytes(4 * StreamCAccess::block(*s).tcb.cfg.xmitPacketSize, 5);
  size_t sent = 0;
  ASSERT_EQ(local->send(data.data(), data.size(), sent), Framing::SUCCESS);
  ASSERT_EQ(sent, data.size());
  const trelk_stream_s before = StreamCAccess::block(*s);
  const uint32_t first = before.tcb.xmitFirst;
  ASSERT_EQ(before.tcb.xmitSeq - first, 4u);
  // All four must have been sent before the ACK is built, since the checks at the end expect
  // B_SENT for those that were not acknowledged.
  ASSERT_TRUE(waitUntil([&] { return StreamCAccess::block(*s).tcb.xmitLastSent - first == 4; }, 5000));

  // An ACK that acknowledges nothing in order, and six ranges of one segment each: the first four
  // all cover segment 1, the last two segments 2 and 3.
  trelk_win_info w;
  // Fields not set below stay zero. The ids and sequence numbers come from the snapshot, so the
  // window fits this stream, and ack = first leaves the oldest segment unacknowledged.
  std::memset(&w, 0, sizeof w);
  w.type = TRELK_WIN_ACK;
  w.version = 1;
  w.idCP = before.idCP;
  w.idSP = before.idSP;
  w.seq = before.tcb.recvNext;
  w.ack = first;
  w.advertisedWindow = 16;
  uint8_t bytes[TRELK_WIN_MAX_LENGTH];
  uint16_t length = 0;
  ASSERT_TRUE(trelk_stream_encode_window(&w, bytes, &length));
  std::vector<uint8_t> sackBody;
  for (uint32_t i : {1u, 1u, 1u, 1u, 2u, 3u}) {
    for (uint32_t v : {first + i, first + i + 1}) {
      // Each bound is written as four bytes, highest first: 0x01020304 becomes 01 02 03 04. Six
      // ranges of two bounds make 48 bytes.
      for (int shift = 24; shift >= 0; shift -= 8) sackBody.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  auto packet = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 0}, 1, 0x1001);
  ASSERT_TRUE(packet->insertPayload(std::make_shared<PayloadWindow>(bytes, length)));
  auto sack = std::make_shared<PayloadSack>(IBuffer(sackBody.data(), sackBody.size()));
  std::vector<PayloadSack::Range> pairs;
  // Reading the payload back shows that it does carry six pairs, so a cut to four must happen
  // later, inside put.
  ASSERT_TRUE(sack->getSack(pairs));
  ASSERT_EQ(pairs.size(), 6u);
  ASSERT_TRUE(packet->insertPayload(sack));
  // The packet is handed over directly, which gets round the black hole on b_. The states are read
  // next without a wait, so put must have handled the packet when it returns.
  s->put(packet);

  const std::vector<uint32_t> states = StreamCAccess::sendRecordStates(*s);
  ASSERT_EQ(states.size(), 16u);
  // Records sit in a ring indexed by sequence number: with first = 30, segment 30 is in slot 14
  // and segment 32 in slot 0.
  auto stateOf = [&](uint32_t seq) { return states[seq % 16]; };
  EXPECT_EQ(stateOf(first), static_cast<uint32_t>(B_SENT));
  // The first four pairs all name this segment, so it alone is released. Had pairs five and six
  // been passed on, segments 2 and 3 would be B_IDLE too.
  EXPECT_EQ(stateOf(first + 1), static_cast<uint32_t>(B_IDLE));
  for (uint32_t i = 2; i <= 3; ++i) EXPECT_EQ(stateOf(first + i), static_cast<uint32_t>(B_SENT)) << i;
}

TEST_F(ManualStreamCTest, AfterReleaseNothingIsResent) {
  auto config = test::defaultStreamConfig();
  config->timeoutMsec = 100;
  auto [local, peer] = openPairDriven(config);
  ASSERT_TRUE(local && peer);
  b_->setBlackHole(true);
  const std::vector<uint8_t> data = test::patternBytes(3000, 6);
  size_t sent = 0;
  ASSERT_EQ(local->send(data.data(), data.size(), sent), Framing::SUCCESS);
  // Retransmissions run while the pulse does.
  ASSERT_TRUE(test::drainSharedIo());
  // Counted after the shared work has drained, so the first transmissions are included and
  // whatever comes on top is a retransmission.
  const size_t initial = a_->countSent(0x1001);
  manual_->advance(300);
  // Moving the clock by 300 ms makes the 100 ms time-outs due but does not mean their work has run
  // yet, hence the wait in real time.
  ASSERT_TRUE(waitUntil([&] { return a_->countSent(0x1001) > initial; }, 5000));
  local->release();
  auto s = std::dynamic_pointer_cast<StreamC>(local);
  EXPECT_FALSE(StreamCAccess::pulsing(*s));
  // A pulse that began before the release may still be sending: counted once it is done.
  ASSERT_TRUE(test::drainSharedIo());
  const size_t atRelease = a_->countSent(0x1001);
  // Several retransmission intervals on, and whatever they posted run.
  manual_->advance(1500);
  ASSERT_TRUE(test::drainSharedIo());
  EXPECT_EQ(a_->countSent(0x1001), atRelease);
}

TEST_F(StreamCTest, ItsOpenTakesTheRetransmissionTimingFromItsSettings) {
  ConnectionSettings settings = ConnectionSettings::fromConfiguration();
  // The three values differ from one another, so a field filled from the wrong setting fails the
  // checks.
  settings.streamDefaultTimeoutMsec = 321;
  settings.streamMinRetrans = 4;
  settings.streamMaxRetransmissionTime = 9000;
  settings.keepAliveTimeOutMs = 0;  // no keep-alive to stay under
  std::shared_ptr<StreamC> s = keep(
      StreamCAccess::configured(a_, 0x1043, *test::defaultStreamConfig(), fixedSettings(settings)));
  ASSERT_TRUE(s);
  const trelk_stream_s block = StreamCAccess::block(*s);
  EXPECT_EQ(321, block.initialTimeout);
  EXPECT_EQ(4, block.minRetrans);
  EXPECT_EQ(9000, block.maxRetransmissionTime);
}

// A stream backing off keeps its framing: its longest time-out stays at a third of the
// keep-alive's, so a run of losses leaves three tries before the keep-alive ends the framing.
TEST_F(StreamCTest, ItsLongestTimeOutStaysUnderTheKeepAlive) {
  struct Case {
    int64_t keepAliveTimeOutMs;
    int64_t maxRetransmissionTime;
    uint16_t expected;
  };
  // The limit is the smaller of the setting and a third of the keep-alive: 13000 / 3 = 4333 beats
  // 16000, while 30000 / 3 = 10000 leaves 9000 alone. A keep-alive of 0 sets no limit, and 2000 is
  // already below 4333.
  const Case cases[] = {{13000, 16000, 4333}, {30000, 9000, 9000}, {0, 16000, 16000}, {13000, 2000, 2000}};
  // The streams are all built on the same framing, so each case takes a tag of its own.
  uint16_t tag = 0x1050;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keepAliveTimeOutMs);
    ConnectionSettings settings = ConnectionSettings::fromConfiguration();
    settings.keepAliveTimeOutMs = c.keepAliveTimeOutMs;
    settings.streamMaxRetransmissionTime = c.maxRetransmissionTime;
    std::shared_ptr<StreamC> s = keep(
        StreamCAccess::configured(a_, tag++, *test::defaultStreamConfig(), fixedSettings(settings)));
    ASSERT_TRUE(s);
    EXPECT_EQ(c.expected, StreamCAccess::block(*s).maxRetransmissionTime);
  }
}

TEST_F(StreamCTest, FramingGoneFailsEverySend) {
  std::shared_ptr<StreamC> s = keep(StreamC::create(a_, 0x1042));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getTag(), 0x1042);
  // This drops the rig's share of the framing. The stream must not keep the framing alive itself,
  // or the log line expected below would not come.
  a_.reset();
  EXPECT_FALSE(s->isConnectionReliable());
  // Closing still reports success without a framing to send through; the failed send shows up in
  // the log.
  EXPECT_TRUE(s->forceClose());
  EXPECT_TRUE(capture_->waitFor("Framing is gone."));
}

TEST_F(StreamCTest, WindowWithOtherIdsIsLoggedAndStillHandled) {
  auto [local, peer] = openPair(test::defaultStreamConfig());
  ASSERT_TRUE(local && peer);
  auto s = std::dynamic_pointer_cast<StreamC>(local);
  const trelk_stream_s block = StreamCAccess::block(*s);
  trelk_win_info w;
  std::memset(&w, 0, sizeof w);
  w.type = TRELK_WIN_RST;
  w.version = 1;
  // The cast is needed because the sum is an int: 65535 + 1 wraps to 0, which still differs from
  // the stream's id.
  w.idCP = static_cast<uint16_t>(block.idCP + 1);
  w.idSP = block.idSP;
  uint8_t bytes[TRELK_WIN_MAX_LENGTH];
  uint16_t length = 0;
  ASSERT_TRUE(trelk_stream_encode_window(&w, bytes, &length));
  auto packet = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 0}, 1, 0x1001);
  ASSERT_TRUE(packet->insertPayload(std::make_shared<PayloadWindow>(bytes, length)));
  s->put(packet);
  EXPECT_TRUE(capture_->waitFor(", illegal stream id ("));
  // A reset has an effect that can be seen: the closed stream shows that the window was acted on
  // after the mismatch was logged.
  EXPECT_TRUE(local->isClosed());

  // Without a WINDOW payload the packet is dropped; with unreadable bytes it is logged.
  auto bare = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 0}, 2, 0x1001);
  // The reset has already closed the stream, so this packet and the next also show that put copes
  // with input after a close.
  s->put(bare);
  const uint8_t junk[] = {0x10, 1, 0};
  auto bad = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 0}, 3, 0x1001);
  ASSERT_TRUE(bad->insertPayload(std::make_shared<PayloadWindow>(junk, sizeof junk)));
  s->put(bad);
  EXPECT_TRUE(capture_->waitFor("cannot read window"));
}

}  // namespace
}  // namespace trelk

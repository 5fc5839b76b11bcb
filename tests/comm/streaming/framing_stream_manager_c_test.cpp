#include "comm/streaming/framing_stream_manager_c.h"

#include <chrono>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_stream.h"
#include "comm/streaming/streamc_error.h"
#include "support/clocked_call.h"
#include "support/manual_clock.h"
#include "support/shared_io_drain.h"
#include "support/stream_rig.h"

namespace trelk {
namespace {

using test::IoResult;
using test::MemoryFraming;
using test::Result;
using test::StreamCAccess;
using test::waitUntil;

class StreamManagerTest : public test::StreamRig {
 protected:
  std::shared_ptr<FramingStreamManagerC> managerOf(const std::shared_ptr<MemoryFraming>& f) {
    return std::dynamic_pointer_cast<FramingStreamManagerC>(f->getStreamManager());
  }
  std::shared_ptr<StreamingInterface> openAsyncOnA() {
    return keep(a_->getStreamManager()->openAsync(a_, test::defaultStreamConfig(), 8000));
  }
  // A packet on `tag` holding one WINDOW with these bytes.
  static std::shared_ptr<Packet> windowPacket(uint16_t tag, const uint8_t* bytes, size_t n) {
    auto packet = std::make_shared<Packet>(2, Header::DATA, TSI{1, 2, 0}, 1, tag);
    if (n > 0) {
      EXPECT_TRUE(packet->insertPayload(std::make_shared<PayloadWindow>(bytes, n)));
    }
    return packet;
  }
  static std::vector<uint8_t> windowBytes(uint8_t type) {
    trelk_win_info w;
    std::memset(&w, 0, sizeof w);
    w.type = type;
    w.version = 1;
    w.idCP = 9;
    w.seq = 100;
    w.recvPacketSize = w.xmitPacketSize = 1000;
    w.recvWinSize = w.xmitWinSize = 8;
    w.maxRetrans = 5;
    w.timeoutMsec = 1000;
    uint8_t out[TRELK_WIN_MAX_LENGTH];
    uint16_t n = 0;
    EXPECT_TRUE(trelk_stream_encode_window(&w, out, &n));
    return std::vector<uint8_t>(out, out + n);
  }
};

TEST_F(StreamManagerTest, TagsCountUpSkipLiveOnesAndWrap) {
  a_->setBlackHole(true);
  auto s1 = openAsyncOnA();
  auto s2 = openAsyncOnA();
  auto s3 = openAsyncOnA();
  ASSERT_TRUE(s1 && s2 && s3);
  EXPECT_EQ(s1->getTag(), 0x1001);
  EXPECT_EQ(s2->getTag(), 0x1002);
  EXPECT_EQ(s3->getTag(), 0x1003);

  auto manager = managerOf(a_);
  // Only 0x1002 still lives: from 0x1001 on, the next one is 0x1003.
  s1->release();
  s3->release();
  s1.reset();
  s3.reset();
  ASSERT_TRUE(waitUntil([&] { return StreamCAccess::tagCount(*manager) == 1; }, 5000));
  StreamCAccess::setTagCounter(*manager, 0x1001);
  auto s4 = openAsyncOnA();
  ASSERT_TRUE(s4);
  EXPECT_EQ(s4->getTag(), 0x1003);

  StreamCAccess::setTagCounter(*manager, 0x1FFF);
  auto s5 = openAsyncOnA();
  ASSERT_TRUE(s5);
  EXPECT_EQ(s5->getTag(), 0x1000);
}

TEST_F(StreamManagerTest, FullTagMapOpensNothing) {
  auto manager = managerOf(a_);
  auto holder = keep(StreamC::create(a_, 0x1000));
  StreamCAccess::fillTags(*manager, holder);
  EXPECT_FALSE(manager->openAsync(a_, test::defaultStreamConfig(), 8000));
  EXPECT_FALSE(manager->open(a_, test::defaultStreamConfig(), 8000));
  EXPECT_TRUE(capture_->waitFor("No free stream tag"));
  EXPECT_EQ(a_->countSent(0x1001), 0u);
}

TEST_F(StreamManagerTest, UnknownTagGetsOneResetAnswerOnlyForAReadableNonResetWindow) {
  auto manager = managerOf(b_);
  const std::vector<uint8_t> syn = windowBytes(TRELK_WIN_SYN);
  manager->put(b_, windowPacket(0x1005, syn.data(), syn.size()));
  ASSERT_TRUE(waitUntil([&] { return b_->countSent(0x1005) == 1; }, 5000));
  const MemoryFraming::Sent answer = b_->sent().front();
  EXPECT_EQ(answer.tag, 0x1005);
  EXPECT_EQ(answer.dataLength, 0u);
  trelk_win_info received, expected, got;
  ASSERT_TRUE(trelk_stream_read_window(syn.data(), static_cast<uint16_t>(syn.size()), &received));
  trelk_stream_make_rst_response_window(&received, &expected);
  uint8_t expectedBytes[TRELK_WIN_MAX_LENGTH];
  uint16_t n = 0;
  ASSERT_TRUE(trelk_stream_encode_window(&expected, expectedBytes, &n));
  EXPECT_EQ(answer.window, std::vector<uint8_t>(expectedBytes, expectedBytes + n));
  ASSERT_TRUE(trelk_stream_read_window(answer.window.data(), static_cast<uint16_t>(answer.window.size()), &got));
  EXPECT_NE(got.type & TRELK_WIN_RST, 0);

  const std::vector<uint8_t> rst = windowBytes(TRELK_WIN_RST);
  const uint8_t junk[] = {0x80, 1, 2};
  manager->put(b_, windowPacket(0x1006, rst.data(), rst.size()));
  manager->put(b_, windowPacket(0x1007, nullptr, 0));
  manager->put(b_, windowPacket(0x1008, junk, sizeof junk));
  // A marker behind them: once it is answered, the three before it were handled.
  manager->put(b_, windowPacket(0x1009, syn.data(), syn.size()));
  ASSERT_TRUE(waitUntil([&] { return b_->countSent(0x1009) == 1; }, 5000));
  EXPECT_EQ(b_->sent().size(), 2u);
}

TEST_F(StreamManagerTest, AfterStopNothingIsHandled) {
  auto manager = managerOf(b_);
  manager->stop();
  const std::vector<uint8_t> syn = windowBytes(TRELK_WIN_SYN);
  manager->put(b_, windowPacket(0x1005, syn.data(), syn.size()));
  // Whatever the put posted has run.
  ASSERT_TRUE(test::drainSharedIo());
  EXPECT_EQ(b_->sent().size(), 0u);
  EXPECT_FALSE(manager->accept(100));
  uint16_t tag = 7;
  EXPECT_FALSE(manager->reserve(tag, b_, 0));
  EXPECT_EQ(tag, 7);
}

// The same framings and streams on a manual clock: the streams' pulses and the open's wait run
// when the test moves the clock.
class ManualStreamManagerTest : public StreamManagerTest {
 protected:
  std::shared_ptr<Clock> makeClock() override { return manual_; }
  void idle() override { manual_->runDue(); }
  // Opens on a_ on a thread of its own while this one moves the clock in steps of `step` ms; the
  // stream, and the manual milliseconds the open took.
  std::pair<std::shared_ptr<StreamingInterface>, int64_t> openWhileAdvancing(
      std::shared_ptr<FramingStreamConfig> config, unsigned ms, int64_t step = 50) {
    const auto start = manual_->now();
    auto [stream, end] = test::runOnManualClockInSteps(
        *manual_,
        [&] {
          std::shared_ptr<StreamingInterface> opened = openOnA(config, ms);
          return std::make_pair(opened, manual_->now());
        },
        step);
    return {stream, std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()};
  }
  bool waitUntilIdle(const std::function<bool()>& done) {
    return waitUntil(
        [&] {
          manual_->runDue();
          return done();
        },
        5000);
  }

  const std::shared_ptr<test::ManualClock> manual_ = std::make_shared<test::ManualClock>();
};

TEST_F(ManualStreamManagerTest, NoPassivePeerEndsOpenAtOnceAndNothingMoreIsSent) {
  auto [stream, ms] = openWhileAdvancing(test::defaultStreamConfig(), 8000);
  EXPECT_FALSE(stream);
  EXPECT_LT(ms, 1000);
  EXPECT_TRUE(capture_->waitFor("Can't open stream within 8000 ms"));
  // The device's manager answered the SYN with one reset.
  ASSERT_EQ(b_->countSent(0x1001), 1u);
  trelk_win_info w;
  const auto answer = b_->sent().front();
  ASSERT_TRUE(trelk_stream_read_window(answer.window.data(), static_cast<uint16_t>(answer.window.size()), &w));
  EXPECT_NE(w.type & TRELK_WIN_RST, 0);
  const size_t fromA = a_->countSent(0x1001);
  // Past the first SYN retransmission time.
  manual_->advance(1300);
  EXPECT_EQ(a_->countSent(0x1001), fromA);
  EXPECT_TRUE(waitUntilIdle([&] { return StreamCAccess::tagCount(*managerOf(a_)) == 0; }));
}

TEST_F(ManualStreamManagerTest, BlackHoleOpenTimesOutAfterItsWait) {
  a_->setBlackHole(true);
  auto [stream, ms] = openWhileAdvancing(test::defaultStreamConfig(), 8000);
  EXPECT_FALSE(stream);
  // It gives up at its wait, within the step of the clock that passed it.
  EXPECT_GE(ms, 8000);
  EXPECT_LT(ms, 8050);
  EXPECT_TRUE(capture_->waitFor("Can't open stream within 8000 ms"));
  const size_t fromA = a_->countSent(0x1001);
  EXPECT_GE(fromA, 2u);  // SYNs were resent while it waited
  manual_->advance(1300);
  EXPECT_EQ(a_->countSent(0x1001), fromA);
  // Released: the stream is gone and its tag free.
  EXPECT_TRUE(waitUntilIdle([&] { return StreamCAccess::tagCount(*managerOf(a_)) == 0; }));
}

// An open stream with nothing queued or unacknowledged arms no timer within a pulse: it sleeps
// until a packet or the application gives it work, and a write on it still gets its time-out.
TEST_F(ManualStreamManagerTest, IdleOpenStreamsSleepUntilAWriteWakesThem) {
  std::shared_ptr<StreamC> peer = passiveOnB(0x1001, *test::defaultStreamConfig());
  auto [local, ms] = openWhileAdvancing(test::defaultStreamConfig(), 8000);
  ASSERT_TRUE(local);
  ASSERT_TRUE(waitUntilIdle([&] { return peer->isOpen(); }));
  const auto quiet = [&] { return manual_->nextDeadline() - manual_->now(); };
  // What is still due (the last acknowledgements and window updates) runs, then no timer is
  // armed within a pulse's longest wait.
  const auto settles = [&] {
    for (int i = 0; i < 100 && quiet() <= std::chrono::milliseconds(StreamC::kMaxPulseMs); ++i) {
      if (!manual_->advanceToNext()) break;
    }
    return quiet() > std::chrono::milliseconds(StreamC::kMaxPulseMs);
  };
  EXPECT_TRUE(settles());
  const size_t fromA = a_->countSent(0x1001);
  const size_t fromB = b_->countSent(0x1001);
  manual_->advance(60000);
  EXPECT_EQ(a_->countSent(0x1001), fromA);
  EXPECT_EQ(b_->countSent(0x1001), fromB);

  // A write whose segment is lost is resent on its time-out, not when the sleep would end.
  auto reader = std::make_shared<test::HashingReader>(peer, 1000);  // acknowledged once read
  reader->start();
  b_->setBlackHole(true);
  a_->setBlackHole(true);
  const std::vector<uint8_t> data = test::patternBytes(1000, 4);
  Result<IoResult> written;
  local->asyncWriteAll(data.data(), data.size(),
                       [&](const boost::system::error_code& e, size_t c) { written.set(IoResult{e, c}); });
  ASSERT_TRUE(waitUntilIdle([&] { return a_->countSent(0x1001) == fromA + 1; }));
  EXPECT_LT(quiet(), std::chrono::milliseconds(StreamC::kPulseMs));
  manual_->advance(StreamC::kPulseMs);
  EXPECT_GT(a_->countSent(0x1001), fromA + 1);

  // Delivered and acknowledged, both sleep again.
  a_->setBlackHole(false);
  b_->setBlackHole(false);
  ASSERT_TRUE(waitUntilIdle([&] {
    manual_->advance(100);
    const trelk_stream_tcb tcb = StreamCAccess::block(*std::dynamic_pointer_cast<StreamC>(local)).tcb;
    return reader->done.count() == 1 && tcb.xmitFirst == tcb.xmitSeq;
  }));
  EXPECT_EQ(reader->hash(), test::fnv1a(data.data(), data.size()));
  EXPECT_TRUE(settles());
  EXPECT_TRUE(written.wait(1000));
}

TEST_F(StreamManagerTest, FramingCloseForceClosesEveryStreamOnce) {
  std::vector<std::shared_ptr<StreamingInterface>> local;
  std::vector<std::shared_ptr<StreamC>> peers;
  for (uint16_t tag = 0x1001; tag <= 0x1003; ++tag) {
    auto [l, p] = openPair(test::defaultStreamConfig(), tag);
    ASSERT_TRUE(l && p);
    EXPECT_EQ(l->getTag(), tag);
    local.push_back(l);
    peers.push_back(p);
  }
  test::PendingReads reads(local);
  const auto before = a_->sent().size();
  EXPECT_EQ(a_->framingClose(), Framing::CLOSED);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(reads[i].wait(5000)) << i;
    EXPECT_EQ(&reads[i].get().error.category(), &get_streamc_error_category());
    EXPECT_NE(reads[i].get().error.value(), 0);
    EXPECT_TRUE(local[i]->isClosed());
  }
  // One forced close each: one reset on each tag, and every device stream aborted.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(waitUntil([&] { return peers[i]->isClosed(); }, 5000)) << i;
    EXPECT_EQ(StreamCAccess::block(*peers[i]).tcb.streamState, static_cast<uint32_t>(ST_CLOSED_ABORTED));
  }
  const auto sent = a_->sent();
  for (uint16_t tag = 0x1001; tag <= 0x1003; ++tag) {
    size_t resets = 0;
    for (size_t i = before; i < sent.size(); ++i) {
      resets += sent[i].tag == tag && !sent[i].window.empty() && (sent[i].window[0] & TRELK_WIN_RST) != 0;
    }
    EXPECT_EQ(resets, 1u) << tag;
  }
}

}  // namespace
}  // namespace trelk

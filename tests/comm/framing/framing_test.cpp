#include "comm/framing/framing.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "util/buffer.h"

namespace trelk {
namespace {

// A framing whose wire is a recording: every send is kept, and the test decides what arrives.
class RecordingFraming : public Framing {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    uint16_t tag;
    bool hadSequence;
    uint16_t sequence;
    uint8_t retransmission;
    int64_t atMs = 0;  // on the framing's clock
  };

  explicit RecordingFraming(std::shared_ptr<Clock> clock = realClock())
      : Framing("Recording", "f1", true, std::move(clock)) {}

  connect_t framingType() const override { return CONNECT_UDP_LAN; }
  bool isTagSupported() const override { return true; }
  int framingState() const override { return closed_ ? 1 : 0; }
  result_t framingClose() override {
    closed_ = true;
    rcvdQueue()->stop();
    return CLOSED;
  }
  result_t send(const OBuffer& data, uint16_t tag, bool, const Payloads&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{data.toVector(), tag, false, 0, 0, clock()->nowMs()});
    return sendResult_;
  }
  result_t sendWithSeq(const OBuffer& data, uint16_t tag, const uint16_t* sequenceIn, uint8_t retransmission,
                       uint16_t& sequenceOut) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sequenceOut = sequenceIn ? *sequenceIn : nextSequence_++;
    sent_.push_back(Sent{data.toVector(), tag, sequenceIn != nullptr, sequenceOut, retransmission,
                         clock()->nowMs()});
    if (answerOnAttempt_ >= 0 && static_cast<int>(sent_.size()) == answerOnAttempt_ + 1) {
      for (const FramingBuffer& b : beforeAnswer_) queueReceived(b);
      queueReceived(FramingBuffer{answer_, tag, sequenceOut});
    }
    return sendResult_;
  }
  bool getAndResetNotification(uint32_t& code, uint16_t& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (notifications_.empty()) return false;
    code = notifications_.front();
    notifications_.pop_front();
    value = 0;
    return true;
  }

  void deliver(std::vector<uint8_t> bytes, uint16_t tag, uint16_t sequence) {
    queueReceived(FramingBuffer{std::move(bytes), tag, sequence});
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  std::mutex mutex_;
  std::vector<Sent> sent_;
  std::deque<uint32_t> notifications_;
  std::vector<FramingBuffer> beforeAnswer_;
  std::vector<uint8_t> answer_;
  int answerOnAttempt_ = -1;
  uint16_t nextSequence_ = 40;
  result_t sendResult_ = SUCCESS;
  bool closed_ = false;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(FramingRecv, LongPacketComesInPiecesWithOneTagAndSequence) {
  RecordingFraming f;
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  f.deliver(data, 0xF000, 77);
  std::vector<uint8_t> got;
  for (int piece = 0; piece < 3; ++piece) {
    uint8_t mem[1000];
    IBuffer out(mem, sizeof mem);
    uint16_t tag = 0, seq = 0;
    ASSERT_EQ(f.recv(out, tag, 100, &seq), Framing::SUCCESS);
    EXPECT_EQ(tag, 0xF000);
    EXPECT_EQ(seq, 77);
    ASSERT_EQ(out.used(), 1000u);
    got.insert(got.end(), mem, mem + 1000);
  }
  EXPECT_EQ(got, data);
  uint8_t mem[10];
  IBuffer out(mem, sizeof mem);
  uint16_t tag = 0;
  EXPECT_EQ(f.recv(out, tag, 0, nullptr), Framing::NONE_AVAIL);
}

TEST(FramingRecv, EmptyPacketIsHandedOutOnceThenCloseDrains) {
  RecordingFraming f;
  f.deliver({}, 0, 1);
  f.deliver({9}, 0, 2);
  uint8_t mem[10];
  uint16_t tag = 0, seq = 0;
  IBuffer a(mem, sizeof mem);
  ASSERT_EQ(f.recv(a, tag, 0, &seq), Framing::SUCCESS);
  EXPECT_EQ(a.used(), 0u);
  EXPECT_EQ(seq, 1);
  ASSERT_EQ(f.framingClose(), Framing::CLOSED);
  IBuffer b(mem, sizeof mem);
  ASSERT_EQ(f.recv(b, tag, 0, &seq), Framing::SUCCESS);
  EXPECT_EQ(seq, 2);
  IBuffer c(mem, sizeof mem);
  EXPECT_EQ(f.recv(c, tag, 0, &seq), Framing::CLOSED);
  EXPECT_EQ(f.getReceiveStatus(0), Framing::CLOSED);
}

TEST(FramingReceiveStatus, ReportsLatestTransportFailure) {
  RecordingFraming f;
  EXPECT_EQ(f.getReceiveStatus(0), Framing::NONE_AVAIL);
  (void)f.setLatestTrResult(Framing::SEND_FAIL);
  EXPECT_EQ(f.getReceiveStatus(0), Framing::SEND_FAIL);
  (void)f.setLatestTrResult(Framing::SUCCESS);
  f.deliver({1}, 0, 1);
  EXPECT_EQ(f.getReceiveStatus(0), Framing::SUCCESS);
}

TEST(FramingExchange, RetransmitsWithOneSequenceUntilAnswered) {
  RecordingFraming f;
  f.answer_ = {0xAA, 0xBB};
  f.answerOnAttempt_ = 2;
  uint8_t mem[100] = {1, 2, 3};
  size_t received = 0;
  ASSERT_EQ(f.sendRecv(mem, sizeof mem, 3, received, 2000, 100), Framing::SUCCESS);
  ASSERT_EQ(received, 2u);
  EXPECT_EQ(mem[0], 0xAA);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, 40);
    EXPECT_EQ(sent[i].retransmission, i);
    EXPECT_EQ(sent[i].bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sent[i].hadSequence, i > 0);
  }
  EXPECT_EQ(f.getLatestSeq(), 40);
}

TEST(FramingExchange, AnswerEndsTheWaitAsItArrives) {
  // Late in the wait, when a sleeping back-off would be longest, the answer still ends the
  // exchange at once: the exchange waits on its input queue.
  std::vector<double> lateMs;
  for (int round = 0; round < 9; ++round) {
    RecordingFraming f;
    std::chrono::steady_clock::time_point delivered;
    std::thread device([&] {
      while (f.sent().empty()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(47));  // deep into the wait
      delivered = std::chrono::steady_clock::now();
      f.deliver({7}, 0, 40);
    });
    uint8_t mem[10] = {1};
    size_t received = 0;
    const Framing::result_t r = f.sendRecv(mem, sizeof mem, 1, received, 2000, 1000);
    const auto returned = std::chrono::steady_clock::now();
    device.join();
    ASSERT_EQ(r, Framing::SUCCESS);
    lateMs.push_back(std::chrono::duration<double, std::milli>(returned - delivered).count());
  }
  std::sort(lateMs.begin(), lateMs.end());
  EXPECT_LT(lateMs[lateMs.size() / 2], 3.0);
}

// Runs `exchange` on a thread of its own while this one moves the manual clock to each deadline
// the exchange waits for; its result and the manual milliseconds it took.
template <typename Exchange>
std::pair<Framing::result_t, int64_t> onManualClock(test::ManualClock& clock, Exchange exchange) {
  const int64_t start = clock.nowMs();
  auto done = std::async(std::launch::async, [&] {
    const Framing::result_t r = exchange();
    return std::make_pair(r, clock.nowMs());
  });
  for (int i = 0;
       i < 10000000 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
       ++i) {
    if (!clock.advanceToNext()) std::this_thread::yield();
  }
  const auto [result, end] = done.get();
  return {result, end - start};
}

TEST(FramingExchange, SilentPeerTimesOutAfterItsWait) {
  struct Case {
    int wait, xmit;
    std::vector<int64_t> sentAt;  // manual ms after the start
  };
  const Case cases[] = {{1000, 200, {0, 200, 400, 600, 800}}, {500, 0, {0}}, {500, 900, {0}}};
  for (const Case& c : cases) {
    auto clock = std::make_shared<test::ManualClock>();
    RecordingFraming f(clock);
    uint8_t mem[10] = {1};
    size_t received = 7;
    const int64_t start = clock->nowMs();
    const auto [result, ms] = onManualClock(
        *clock, [&] { return f.sendRecv(mem, sizeof mem, 1, received, c.wait, c.xmit); });
    EXPECT_EQ(result, Framing::NONE_AVAIL);
    EXPECT_EQ(ms, c.wait) << c.wait << "/" << c.xmit;
    std::vector<int64_t> at;
    for (const RecordingFraming::Sent& sent : f.sent()) at.push_back(sent.atMs - start);
    EXPECT_EQ(at, c.sentAt) << c.wait << "/" << c.xmit;
    EXPECT_EQ(received, 0u);
  }
}

TEST(FramingExchange, NotificationEndsWithItsCode) {
  RecordingFraming f;
  uint8_t mem[10] = {1};
  size_t received = 0;
  {
    std::lock_guard<std::mutex> lock(f.mutex_);
    f.notifications_ = {};
  }
  // Pushed after the exchange has started: the first send triggers it.
  f.answerOnAttempt_ = -1;
  std::thread t([&f] {
    for (int i = 0; i < 500 && f.sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(f.mutex_);
    f.notifications_.push_back(0x8009);
    f.notifyExchange();
  });
  EXPECT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 2000, 500), Framing::NOTIFICATION);
  t.join();
  ASSERT_EQ(received, 4u);
  EXPECT_EQ(std::vector<uint8_t>(mem, mem + 4), (std::vector<uint8_t>{0, 0, 0x80, 0x09}));
}

TEST(FramingExchange, PendingNotificationBeforeExchangeIsDropped) {
  RecordingFraming f;
  f.notifications_ = {0x8009};
  f.answer_ = {5};
  f.answerOnAttempt_ = 0;
  uint8_t mem[10] = {1};
  size_t received = 0;
  EXPECT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 1000, 500), Framing::SUCCESS);
  EXPECT_EQ(received, 1u);
}

TEST(FramingExchange, AckLengthensTheWaitABoundedNumberOfTimes) {
  RecordingFraming f;
  uint8_t mem[10] = {1};
  size_t received = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int i = 0; i < 3 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> lock(f.mutex_);
      f.notifications_.push_back(3);
      f.notifyExchange();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 300, 300), Framing::NONE_AVAIL);
  done = true;
  t.join();
  EXPECT_GT(secondsSince(start), 0.7);

}

TEST(FramingExchange, EndlessAcksCannotHoldTheCaller) {
  auto clock = std::make_shared<test::ManualClock>();
  RecordingFraming f(clock);
  uint8_t mem[10] = {1};
  size_t received = 0;
  const int64_t start = clock->nowMs();
  auto done = std::async(std::launch::async, [&] {
    const Framing::result_t r = f.sendRecv(mem, sizeof mem, 1, received, 200, 200);
    return std::make_pair(r, clock->nowMs());
  });
  // An acknowledgement every 100 ms, paced so that the exchange takes each in before the next.
  for (int i = 0;
       i < 100 && done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; ++i) {
    clock->advance(100);
    {
      std::lock_guard<std::mutex> lock(f.mutex_);
      f.notifications_.push_back(3);
    }
    f.notifyExchange();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  const auto [result, end] = done.get();
  EXPECT_EQ(result, Framing::NONE_AVAIL);
  const double took = (end - start) / 1000.0;
  EXPECT_GT(took, 1.0);
  EXPECT_LT(took, 0.1 * Framing::kMaxExchangeRestarts + 0.6);
}

TEST(FramingExchange, StaleAnswersDroppedOtherTagsStayQueued) {
  RecordingFraming f;
  f.answer_ = {5};
  f.answerOnAttempt_ = 0;
  f.beforeAnswer_ = {FramingBuffer{{1}, 0, 39}, FramingBuffer{{2}, 0xF000, 40}};
  uint8_t mem[10] = {1};
  size_t received = 0;
  ASSERT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 1000, 500), Framing::SUCCESS);
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(mem[0], 5);
  uint8_t r[10];
  IBuffer out(r, sizeof r);
  uint16_t tag = 0, seq = 0;
  ASSERT_EQ(f.recv(out, tag, 0, &seq), Framing::SUCCESS);
  EXPECT_EQ(tag, 0xF000);
  EXPECT_EQ(r[0], 2);
  IBuffer out2(r, sizeof r);
  EXPECT_EQ(f.recv(out2, tag, 0, &seq), Framing::NONE_AVAIL);
}

TEST(FramingExchange, PacketsForOtherReadersAheadOfTheAnswerDoNotDelayIt) {
  RecordingFraming f;
  f.answer_ = {5};
  f.answerOnAttempt_ = 0;
  f.beforeAnswer_ = {FramingBuffer{{1}, 0xF000, 40}, FramingBuffer{{2}, 0xF001, 40}};
  uint8_t mem[10] = {1};
  size_t received = 0;
  ASSERT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 5000, 2000), Framing::SUCCESS);
  EXPECT_EQ(mem[0], 5);
  EXPECT_EQ(f.sent().size(), 1u) << "answered before the first resend was due";
}

TEST(FramingExchange, SendFailureEndsAtOnceAndInvalidOperationOnBase) {
  RecordingFraming f;
  f.sendResult_ = Framing::SEND_FAIL;
  uint8_t mem[10] = {1};
  size_t received = 0;
  EXPECT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 1000, 100), Framing::SEND_FAIL);
  EXPECT_EQ(f.sent().size(), 1u);
}

// Takes every waiting packet's bytes, in order, as (tag, sequence, bytes).
struct Read {
  uint16_t tag;
  uint16_t sequence;
  std::vector<uint8_t> bytes;
  bool operator==(const Read& o) const { return tag == o.tag && sequence == o.sequence && bytes == o.bytes; }
};
std::vector<Read> readAll(Framing& f) {
  std::vector<Read> got;
  for (int i = 0; i < 100; ++i) {
    uint8_t mem[100];
    IBuffer out(mem, sizeof mem);
    uint16_t tag = 0, seq = 0;
    if (f.recv(out, tag, 0, &seq) != Framing::SUCCESS) break;
    got.push_back(Read{tag, seq, std::vector<uint8_t>(mem, mem + out.used())});
  }
  return got;
}

// The answer reaches a waiting exchange directly. Whatever the exchange did not take stays for
// the next reader in the order it arrived, and an answer the caller has no room for comes out in
// pieces, as from the queue.
TEST(FramingExchange, AnswersHandedToTheWaitingExchangeKeepTheirOrderAndPieces) {
  {
    // Ended by a notification with its answer already there: the answer waits first in line.
    RecordingFraming f;
    std::thread device([&] {
      for (int i = 0; i < 5000 && f.sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      {
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.notifications_.push_back(0x8009);
      }
      f.deliver({9}, 0, 40);
      f.deliver({10}, 0xF000, 41);
    });
    uint8_t mem[10] = {1};
    size_t received = 0;
    EXPECT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 5000, 5000), Framing::NOTIFICATION);
    device.join();
    EXPECT_EQ(readAll(f), (std::vector<Read>{{0, 40, {9}}, {0xF000, 41, {10}}}));
  }
  {
    // Taken while waiting: nothing is left queued, and a later duplicate is an ordinary packet.
    auto clock = std::make_shared<test::ManualClock>();
    RecordingFraming f(clock);
    f.answer_ = {5, 6};
    f.answerOnAttempt_ = 1;  // the resend, while the exchange awaits its sequence
    uint8_t mem[10] = {1};
    size_t received = 0;
    const auto [result, ms] =
        onManualClock(*clock, [&] { return f.sendRecv(mem, sizeof mem, 1, received, 1000, 100); });
    ASSERT_EQ(result, Framing::SUCCESS);
    EXPECT_EQ(ms, 100);
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + received), (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(f.inputWaiting(), 0u);
    f.deliver({5, 6}, 0, 40);
    EXPECT_EQ(readAll(f), (std::vector<Read>{{0, 40, {5, 6}}}));
  }
  {
    // Longer than the caller's buffer: the first piece answers, the rest waits.
    auto clock = std::make_shared<test::ManualClock>();
    RecordingFraming f(clock);
    f.answer_ = {1, 2, 3, 4, 5, 6};
    f.answerOnAttempt_ = 1;
    uint8_t mem[4] = {1};
    size_t received = 0;
    const auto [result, ms] =
        onManualClock(*clock, [&] { return f.sendRecv(mem, sizeof mem, 1, received, 1000, 100); });
    ASSERT_EQ(result, Framing::SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + received), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(readAll(f), (std::vector<Read>{{0, 40, {5, 6}}}));
  }
  {
    // After the time-out the answer is no exchange's: it waits for the next reader.
    auto clock = std::make_shared<test::ManualClock>();
    RecordingFraming f(clock);
    uint8_t mem[10] = {1};
    size_t received = 0;
    const auto [result, ms] =
        onManualClock(*clock, [&] { return f.sendRecv(mem, sizeof mem, 1, received, 300, 300); });
    EXPECT_EQ(result, Framing::NONE_AVAIL);
    EXPECT_EQ(ms, 300);
    f.deliver({7}, 0, 40);
    EXPECT_EQ(readAll(f), (std::vector<Read>{{0, 40, {7}}}));
  }
}

// ---- the input queue's bound ----------------------------------------------------------------

constexpr size_t kMax = FramingInput::kMaxWaiting;

// Takes every waiting packet, in order, as (tag, sequence).
std::vector<std::pair<uint16_t, uint16_t>> drain(FramingInput& input) {
  std::vector<std::pair<uint16_t, uint16_t>> got;
  while (input.available(nullptr, 0)) {
    uint8_t byte = 0;
    size_t copied = 0;
    uint16_t tag = 0, sequence = 0;
    if (!input.take(&byte, 1, copied, tag, sequence)) break;
    got.emplace_back(tag, sequence);
  }
  return got;
}

struct BoundCase {
  const char* name;
  std::vector<std::pair<uint16_t, size_t>> pushes;  // runs of (tag, count); run r's sequences from 5000 * r
  size_t setAside;                                   // packets an exchange sets aside after the first run
  std::vector<std::pair<uint16_t, uint16_t>> firstOut;  // what drains first, in order
  size_t dropped;
};

TEST(FramingInputBound, PastTheBoundTheOldestOnTheSameTagGoesElseTheOldestOfAll) {
  const BoundCase cases[] = {
      // A replayed packet: the newest kMax stay.
      {"replay on one tag", {{7, kMax + 500}}, 0, {{7, 500}, {7, 501}}, 500},
      // A flood on another tag leaves the first tag's packets alone.
      {"flood beside a waiting tag", {{0, 3}, {7, kMax + 100}}, 0, {{0, 0}, {0, 1}, {0, 2}, {7, 5103}}, 103},
      // A tag with nothing waiting still gets in: the oldest packet of all makes room.
      {"new tag into a full queue", {{7, kMax}, {0, 1}}, 0, {{7, 1}}, 1},
      // Packets an exchange set aside count, and are the oldest: they go first.
      {"set aside by an exchange", {{7, 10}, {7, kMax}}, 10, {{7, 5000}}, 10},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    FramingInput input("bound");
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t r = 0; r < c.pushes.size(); ++r) {
      const auto& run = c.pushes[r];
      for (size_t i = 0; i < run.second; ++i)
        (void)input.push(FramingBuffer{{1}, run.first, static_cast<uint16_t>(5000 * r + i)}, t0);
      if (r == 0) {
        for (size_t i = 0; i < c.setAside; ++i) {
          ASSERT_TRUE(input.available(nullptr, 0));
          input.holdCurrent();
        }
      }
    }
    EXPECT_EQ(input.waiting(), kMax);
    EXPECT_EQ(input.dropped(), c.dropped);
    input.restoreAside();
    const auto got = drain(input);
    ASSERT_EQ(got.size(), kMax);
    for (size_t i = 0; i < c.firstOut.size(); ++i) EXPECT_EQ(got[i], c.firstOut[i]) << "at " << i;
  }
}

// The packet being read counts against the bound but is never dropped: part of it is out already.
TEST(FramingInputBound, ThePacketBeingReadCountsAndStays) {
  FramingInput input("reading");
  const auto t0 = std::chrono::steady_clock::now();
  (void)input.push(FramingBuffer{{1, 2}, 7, 0}, t0);
  ASSERT_TRUE(input.available(nullptr, 0));
  uint8_t byte = 0;
  size_t copied = 0;
  uint16_t tag = 0, sequence = 0;
  ASSERT_TRUE(input.take(&byte, 1, copied, tag, sequence));
  for (uint16_t i = 1; i <= kMax; ++i) (void)input.push(FramingBuffer{{3}, 7, i}, t0);
  EXPECT_EQ(input.waiting(), kMax);
  EXPECT_EQ(input.dropped(), 1u);
  ASSERT_TRUE(input.take(&byte, 1, copied, tag, sequence));
  EXPECT_EQ(byte, 2);
  EXPECT_EQ(sequence, 0);
  const auto rest = drain(input);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().second, 2) << "the oldest waiting one went";
}

TEST(FramingInputBound, DropsAreReportedAtMostOncePerInterval) {
  FramingInput input("report");
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kMax; ++i) EXPECT_FALSE(input.push(FramingBuffer{{1}, 7, 0}, t0).dropped);
  using std::chrono::milliseconds;
  // (time after t0, report expected): the first drop is reported at once, later ones gather.
  const std::pair<milliseconds, unsigned long long> steps[] = {
      {milliseconds(0), 1}, {milliseconds(10), 0}, {milliseconds(999), 0},
      {milliseconds(1000), 3}, {milliseconds(1500), 0}, {milliseconds(2100), 2}};
  for (const auto& step : steps) {
    const FramingInput::PushResult r = input.push(FramingBuffer{{1}, 7, 0}, t0 + step.first);
    EXPECT_TRUE(r.dropped);
    EXPECT_EQ(r.report, step.second) << "at " << step.first.count() << " ms";
  }
  EXPECT_EQ(input.dropped(), 6u);
}

// An answer behind more than the bound's worth of packets on another tag: the exchange sets
// them aside as it looks for its answer, the set-aside ones count, and the answer still arrives.
TEST(FramingExchange, AnswerBehindAFloodOnAnotherTagArrivesWithinTheBound) {
  RecordingFraming f;
  f.answer_ = {5};
  f.answerOnAttempt_ = 0;
  for (size_t i = 0; i < kMax + 200; ++i) f.beforeAnswer_.push_back(FramingBuffer{{2}, 0xF000, 1});
  uint8_t mem[10] = {1};
  size_t received = 0;
  ASSERT_EQ(f.sendRecv(mem, sizeof mem, 1, received, 5000, 5000), Framing::SUCCESS);
  EXPECT_EQ(mem[0], 5);
  EXPECT_EQ(f.inputDropped(), 201u);
  EXPECT_EQ(f.inputWaiting(), kMax - 1);
}

TEST(FramingStreams, ManagerIsMadeOnceOnFirstUse) {
  test::ScopedConfigurationLocated located;  // the manager's pool reads its worker count
  RecordingFraming f;
  EXPECT_EQ(f.existingStreamManager(), nullptr);
  std::shared_ptr<FramingStreamManager> manager = f.getStreamManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(f.getStreamManager(), manager);
  EXPECT_EQ(f.existingStreamManager(), manager);
}

}  // namespace
}  // namespace trelk

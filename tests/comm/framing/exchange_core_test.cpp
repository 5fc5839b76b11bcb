// Covers comm/framing/exchange_core.cpp.
#include "comm/framing/exchange_core.h"

#include <vector>

#include <gtest/gtest.h>

namespace trelk {
namespace {

using Core = ExchangeCore;
// The tests pass the time in as a number, so none of them sleeps. Results are compared relative to
// this start.
constexpr Core::Ms kStart = 1000000;

// Runs a silent exchange to its end, stepping from deadline to deadline: the send times
// relative to the start.
std::vector<Core::Ms> silentSchedule(int wait, int xmit) {
  Core core(kStart, wait, xmit);
  std::vector<Core::Ms> sends;
  Core::Ms now = kStart;
  // The bound turns an exchange that keeps asking for resends into a test failure instead of an
  // endless loop.
  for (int step = 0; step < 1000; ++step) {
    core.sending(now);
    sends.push_back(now - kStart);
    core.sent(40);
    for (;;) {
      // The clock moves only when nothing is due, and then straight to the next deadline. With a
      // wait of 1000 and an interval of 300 the sends fall at 0, 300, 600 and 900; the next stop
      // is the end at 1000, not a send at 1200.
      const Core::Due due = core.due(now);
      if (due == Core::Due::kTimedOut) return sends;
      if (due == Core::Due::kResend) break;
      now = core.nextDeadline();
    }
  }
  ADD_FAILURE() << "no end";
  return sends;
}

TEST(ExchangeCoreTest, SilentPeerGetsTheRequestEveryIntervalUntilTheWaitEnds) {
  struct Case {
    int wait, xmit;
    std::vector<Core::Ms> sends;
  };
  // In the first case a sixth send and the end both fall at 1000. The end wins, so the last send
  // is at 800.
  const Case cases[] = {
      {1000, 200, {0, 200, 400, 600, 800}},
      {1000, 300, {0, 300, 600, 900}},
      {500, 0, {0}},    // no interval: one send for the whole wait
      {500, 900, {0}},  // an interval past the wait counts as the wait
      {500, 500, {0}},
      {0, 0, {0}},  // nothing to wait for: one send, then the end
      {-5, 100, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wait << "/" << c.xmit);
    EXPECT_EQ(c.sends, silentSchedule(c.wait, c.xmit));
  }
}

TEST(ExchangeCoreTest, RetransmissionsRepeatTheFirstSequenceAndCountUp) {
  Core core(kStart, 1000, 100);
  EXPECT_EQ(nullptr, core.sequence()) << "the framing picks the first";
  EXPECT_FALSE(core.awaitsAnswer());
  EXPECT_FALSE(core.answers(0));
  core.sending(kStart);
  core.sent(77);
  ASSERT_NE(nullptr, core.sequence());
  EXPECT_EQ(77, *core.sequence());
  EXPECT_EQ(Core::Due::kResend, core.due(kStart + 100));
  // The count is already 1 when the resend falls due, before sending() is called again.
  EXPECT_EQ(1u, core.attempt());
  core.sending(kStart + 100);
  core.sent(78);  // a framing that hands out another number changes nothing
  EXPECT_EQ(77, *core.sequence());
  EXPECT_TRUE(core.answers(77));
  EXPECT_FALSE(core.answers(76)) << "a stale answer";
}

// Leaving out sent() stands for a framing that could not send. The interval still runs, with
// nothing due at 99 and a resend at 100, but no sequence exists that an answer could match.
TEST(ExchangeCoreTest, BusySendsAreRetriedAtTheIntervalWithoutASequence) {
  Core core(kStart, 300, 100);
  core.sending(kStart);
  EXPECT_EQ(Core::Due::kNothing, core.due(kStart + 99));
  EXPECT_EQ(kStart + 100, core.nextDeadline());
  EXPECT_EQ(Core::Due::kResend, core.due(kStart + 100));
  EXPECT_EQ(nullptr, core.sequence());
  EXPECT_FALSE(core.awaitsAnswer());
}

// Each acknowledgement moves the end to 300 after its own arrival: the first, at 200, moves it
// from 300 to 500, the second, at 400, to 700. After kMaxRestarts of them a further one is ignored
// and the end stays, so a peer cannot prolong the wait forever. Another notification code still
// ends the exchange.
TEST(ExchangeCoreTest, AcksRestartTheWaitABoundedNumberOfTimes) {
  Core core(kStart, 300, 300);
  core.sending(kStart);
  Core::Ms now = kStart;
  for (int i = 0; i < Core::kMaxRestarts; ++i) {
    now += 200;
    EXPECT_EQ(Core::Notice::kRestarted, core.notification(now, Core::kNotificationAck));
    EXPECT_EQ(now + 300, core.overallEnd());
  }
  const Core::Ms end = core.overallEnd();
  EXPECT_EQ(Core::Notice::kIgnored, core.notification(now + 100, Core::kNotificationAck));
  EXPECT_EQ(end, core.overallEnd());
  EXPECT_EQ(Core::Notice::kEnds, core.notification(now + 100, 0x8009));
}

TEST(ExchangeCoreTest, TheOverallWaitWinsOverADueResend) {
  // Interval and wait are equal, so both run out at 250; the time-out is reported and no attempt
  // is counted.
  Core core(kStart, 250, 250);
  core.sending(kStart);
  EXPECT_EQ(Core::Due::kTimedOut, core.due(kStart + 250));
  EXPECT_EQ(0u, core.attempt());
}

TEST(ExchangeMailboxTest, KeepsOnlyTheAwaitedAnswerWhileOpen) {
  struct Offer {
    uint16_t tag, sequence;
    size_t length;
    bool kept;
  };
  struct Case {
    const char* name;
    bool open;
    std::vector<Offer> offers;
  };
  const Case cases[] = {
      {"closed", false, {{0, 40, 2, false}}},
      {"the answer", true, {{0, 40, 2, true}}},
      {"another tag", true, {{1, 40, 2, false}}},
      {"a stale sequence", true, {{0, 39, 2, false}}},
      {"longer than the room", true, {{0, 40, 9, false}}},
      {"exactly the room, empty too", true, {{0, 40, 8, true}}},
      {"a duplicate while full", true, {{0, 40, 2, true}, {0, 40, 3, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeMailbox box;
    // The box waits for tag 0 and sequence 40 and has room for 8 bytes, so a length of 8 fits and
    // 9 does not.
    if (c.open) box.open(0, 40, 8);
    for (const Offer& o : c.offers) {
      std::vector<uint8_t> bytes(o.length, 0x5a);
      EXPECT_EQ(o.kept, box.offer(o.tag, o.sequence, bytes));
      // A refused offer leaves the caller's vector whole, so its bytes can still be used
      // elsewhere.
      EXPECT_EQ(o.kept ? 0u : o.length, bytes.size()) << "kept bytes move into the box";
    }
  }
  ExchangeMailbox empty;
  // Room for 0 bytes still admits an empty answer.
  empty.open(0, 40, 0);
  std::vector<uint8_t> none;
  EXPECT_TRUE(empty.offer(0, 40, none));
}

TEST(ExchangeMailboxTest, TheAnswerIsTakenOnceAndWhatIsLeftComesBackOnClose) {
  ExchangeMailbox box;
  box.open(7, 40, 100);
  std::vector<uint8_t> answer{1, 2, 3};
  ASSERT_TRUE(box.offer(7, 40, answer));
  std::vector<uint8_t> got;
  ASSERT_TRUE(box.take(got));
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(box.take(got));
  std::vector<uint8_t> left;
  // The answer was already taken, so closing has nothing to hand back.
  EXPECT_FALSE(box.close(left));

  // A closed box can be opened again for the next sequence. This answer is not taken before the
  // close, which therefore returns it in left instead of dropping it.
  box.open(7, 41, 100);
  std::vector<uint8_t> late{4};
  ASSERT_TRUE(box.offer(7, 41, late));
  ASSERT_TRUE(box.close(left));
  EXPECT_EQ(left, (std::vector<uint8_t>{4}));
  EXPECT_FALSE(box.take(got)) << "handed back once";
  std::vector<uint8_t> after{5};
  EXPECT_FALSE(box.offer(7, 41, after)) << "closed";
}

}  // namespace
}  // namespace trelk

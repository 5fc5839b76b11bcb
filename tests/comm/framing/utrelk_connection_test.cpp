#include "comm/framing/utrelk_connection.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/configuration_access.h"
#include "support/legacy_device.h"
#include "util/trelk_event_loops.h"

namespace trelk {

// Runs the receive completion as a pending receive would, with what the test gives it.
class UTrelkConnectionTestPeer {
 public:
  static void completeRead(UTrelkConnection& c, const boost::system::error_code& error, size_t bytes) {
    c.reading_ = true;
    c.handleRead(error, bytes);
  }
  static boost::asio::io_context& loop(UTrelkConnection& c) { return c.loop_->getIoService(); }
};

namespace {

using test::LegacyDevice;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class UTrelkConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__); }

  std::unique_ptr<UTrelkConnection> connectTo(const LegacyDevice& device,
                                              std::shared_ptr<trelk::Clock> time = nullptr) {
    auto c = std::make_unique<UTrelkConnection>("legacy", std::move(time));
    EXPECT_TRUE(c->connectLocal(device.endpoint()));
    return c;
  }

  test::ScopedConfigurationLocated located_;
  test::ScopedCaptureLog log_;
};

struct Outcome {
  int result;
  int received;
  Bytes body;
};

Outcome run(UTrelkConnection& c, const Bytes& request, int size, int msecWait, int msecXmit) {
  std::vector<char> buffer(static_cast<size_t>(size), 'x');
  std::copy(request.begin(), request.end(), buffer.begin());
  int received = -7;
  const int r = c.dialogue(buffer.data(), size, static_cast<int>(request.size()), received, msecWait, msecXmit);
  Outcome o{r, received, {}};
  if (received > 0) o.body.assign(buffer.begin(), buffer.begin() + received);
  return o;
}

TEST_F(UTrelkConnectionTest, RequestsCarryTheDialogueNumberOnEveryResend) {
  // The first dialogue is answered at once; the second only on its third transmission.
  LegacyDevice device([](const LegacyDevice::Request& r, size_t index) {
    std::vector<LegacyDevice::Reply> out;
    if (index == 0 || index == 3) out.push_back({LegacyDevice::reply(0, r.sequence(), {0xAB})});
    return out;
  });
  auto c = connectTo(device);
  EXPECT_EQ(0u, c->dialogueCounter());
  const Outcome first = run(*c, {'h', 'i'}, 64, 2000, 1000);
  EXPECT_EQ(UTrelkConnection::DLG_OK, first.result);
  EXPECT_EQ(Bytes{0xAB}, first.body);
  const Outcome second = run(*c, {'y', 'o', 'u'}, 64, 3000, 100);
  EXPECT_EQ(UTrelkConnection::DLG_OK, second.result);

  const auto requests = device.requests();
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ((Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}), requests[0].bytes);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ((Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'y', 'o', 'u'}), requests[i].bytes) << i;
  }
  EXPECT_TRUE(log_->waitFor("legacy: Sending 14 bytes to 127.0.0.1:"));
}

TEST_F(UTrelkConnectionTest, RepliesGiveTheirBodyAndTheErrorFlag) {
  struct Case {
    uint32_t flags;
    Bytes body;
    int result;
  };
  const std::vector<Case> cases = {
      {0, {1, 2, 3}, UTrelkConnection::DLG_OK},
      {0x4000, {'e', 'r', 'r'}, UTrelkConnection::DLG_DEVICE_ERROR},
      {0xFFFFBFFF, {9}, UTrelkConnection::DLG_OK},  // every flag but the error bit
      {0, {}, UTrelkConnection::DLG_OK},            // a bare 12-byte reply
      {0x4000, {}, UTrelkConnection::DLG_OK},       // an error flag without error data
  };
  for (const Case& k : cases) {
    LegacyDevice device([&k](const LegacyDevice::Request& r, size_t) {
      return std::vector<LegacyDevice::Reply>{{LegacyDevice::reply(k.flags, r.sequence(), k.body)}};
    });
    auto c = connectTo(device);
    const Outcome o = run(*c, {'q'}, 64, 2000, 500);
    EXPECT_EQ(k.result, o.result) << k.flags;
    EXPECT_EQ(static_cast<int>(k.body.size()), o.received) << k.flags;
    EXPECT_EQ(k.body, o.body) << k.flags;
  }
}

TEST_F(UTrelkConnectionTest, ASilentDeviceGetsOneRequestPerIntervalUntilTheWaitEnds) {
  struct Case {
    int msecWait;
    int msecXmit;
    size_t transmissions;
  };
  // msecXmit 0 or beyond msecWait: one transmission per msecWait.
  const std::vector<Case> cases = {{5000, 1000, 5}, {400, 0, 1}, {400, 900, 1}};
  for (const Case& k : cases) {
    LegacyDevice device(LegacyDevice::silent());
    auto clock = std::make_shared<test::ManualClock>();
    auto c = connectTo(device, clock);
    const auto start = clock->now();
    const Outcome o = test::runOnManualClock(*clock, [&] { return run(*c, {'a'}, 64, k.msecWait, k.msecXmit); });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
    EXPECT_EQ(UTrelkConnection::DLG_RECEIVE_FAILURE, o.result);
    // The end comes at the wait's deadline, at most one pause of the resend wait later.
    EXPECT_GE(took, k.msecWait) << k.msecWait << "/" << k.msecXmit;
    EXPECT_LE(took, k.msecWait + 8) << k.msecWait << "/" << k.msecXmit;
    EXPECT_TRUE(test::waitUntil([&] { return device.requestCount() >= k.transmissions; }, 2000));
    EXPECT_EQ(k.transmissions, device.requestCount()) << k.msecWait << "/" << k.msecXmit;
  }
  EXPECT_TRUE(log_->waitFor("dialogue: timeout"));
}

TEST_F(UTrelkConnectionTest, ABodyBeyondOneDatagramIsNotSent) {
  LegacyDevice device(LegacyDevice::echo());
  auto c = connectTo(device);
  const Bytes largest(UTrelkConnection::MAX_BODY, 0x5A);
  const Outcome fits = run(*c, largest, 1600, 2000, 500);
  EXPECT_EQ(UTrelkConnection::DLG_OK, fits.result);
  EXPECT_EQ(largest, fits.body);
  EXPECT_EQ(0, c->iWrite(reinterpret_cast<const char*>(largest.data()), 1489));
  const Bytes tooLarge(1489, 0x5A);
  EXPECT_EQ(UTrelkConnection::DLG_SEND_FAILURE, run(*c, tooLarge, 1600, 300, 100).result);
  // A request said to be longer than its buffer is not read past the buffer.
  char small[4] = {1, 2, 3, 4};
  int received = 0;
  EXPECT_EQ(UTrelkConnection::DLG_SEND_FAILURE, c->dialogue(small, sizeof small, 8, received, 300, 100));
  EXPECT_EQ(1u, device.requestCount());
  EXPECT_EQ(1500u, device.requests()[0].bytes.size());
}

TEST_F(UTrelkConnectionTest, StrayDatagramsAreDroppedAndTheRealReplyIsTaken) {
  struct Case {
    const char* what;
    std::function<LegacyDevice::Reply(uint32_t sequence)> stray;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"another port", [](uint32_t s) { return LegacyDevice::Reply{LegacyDevice::reply(0, s, {0xEE}), true}; },
       nullptr},
      {"previous number", [](uint32_t s) { return LegacyDevice::Reply{LegacyDevice::reply(0, s - 1, {0xEE})}; },
       "bytes discarded, seq=1 expect 2"},
      // Six bytes whose first number bytes match: too short to be a reply.
      {"six bytes", [](uint32_t s) { return LegacyDevice::Reply{Bytes{0, 0, 0, 0, static_cast<uint8_t>(s), 0}}; },
       "legacy: Received short (6) discarded"},
  };
  for (const Case& k : cases) {
    log_->clear();
    LegacyDevice device([&k](const LegacyDevice::Request& r, size_t index) {
      std::vector<LegacyDevice::Reply> out;
      if (index > 0) out.push_back(k.stray(r.sequence()));
      out.push_back({LegacyDevice::reply(0, r.sequence(), {0x11, 0x22})});
      return out;
    });
    auto c = connectTo(device);
    // The first dialogue makes the second one's "previous number" a real earlier dialogue.
    ASSERT_EQ(UTrelkConnection::DLG_OK, run(*c, {'1'}, 64, 2000, 1000).result) << k.what;
    // A long resend interval: the reply to the first transmission is the one taken.
    const Outcome o = run(*c, {'2'}, 64, 3000, 3000);
    EXPECT_EQ(UTrelkConnection::DLG_OK, o.result) << k.what;
    EXPECT_EQ((Bytes{0x11, 0x22}), o.body) << k.what;
    EXPECT_EQ(2u, device.requestCount()) << k.what;
    if (k.logged) {
      EXPECT_TRUE(log_->waitFor(k.logged)) << k.what;
    }
  }
}

TEST_F(UTrelkConnectionTest, AShortDatagramInTheFirstDialogueDoesNotStopReception) {
  // A fresh receive buffer is zero: six bytes ending in 01 00 would read as number 1 with the
  // buffer's stale bytes.
  LegacyDevice device([](const LegacyDevice::Request& r, size_t) {
    return std::vector<LegacyDevice::Reply>{{Bytes{0, 0, 0, 0, 1, 0}}, {LegacyDevice::reply(0, r.sequence(), {7})}};
  });
  auto c = connectTo(device);
  const Outcome o = run(*c, {'1'}, 64, 2000, 2000);
  EXPECT_EQ(UTrelkConnection::DLG_OK, o.result);
  EXPECT_EQ(Bytes{7}, o.body);
}

TEST_F(UTrelkConnectionTest, AReplyLargerThanTheBufferFailsTheDialogue) {
  LegacyDevice device([](const LegacyDevice::Request& r, size_t index) {
    const Bytes body(index == 0 ? 20 : 16, 0x33);
    return std::vector<LegacyDevice::Reply>{{LegacyDevice::reply(0, r.sequence(), body)}};
  });
  auto c = connectTo(device);
  const Outcome lost = run(*c, {'a'}, 16, 2000, 2000);
  EXPECT_EQ(UTrelkConnection::DLG_RECEIVE_FAILURE, lost.result);
  EXPECT_TRUE(log_->waitFor("legacy: Data lost, room for 16 bytes of 20"));
  EXPECT_TRUE(log_->waitFor("iRead() indicated failure"));
  // Nothing of the lost reply reached the buffer; the connection goes on.
  const Outcome exact = run(*c, {'b'}, 16, 2000, 2000);
  EXPECT_EQ(UTrelkConnection::DLG_OK, exact.result);
  EXPECT_EQ(Bytes(16, 0x33), exact.body);
}

TEST_F(UTrelkConnectionTest, AHeldReplyIsReadOnceOrFlushed) {
  LegacyDevice device(LegacyDevice::silent());
  UTrelkConnection c("legacy");
  EXPECT_EQ(UTrelkConnection::NOT_OPEN, c.iAvailable());
  ASSERT_TRUE(c.connectLocal(device.endpoint()));
  EXPECT_FALSE(c.connectLocal(device.endpoint()));
  EXPECT_TRUE(c.isOpen());
  EXPECT_EQ(UTrelkConnection::NOTHING_HELD, c.iAvailable());
  const auto local = c.localEndpoint();
  ASSERT_NE(0, local.port());
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), local.port());

  // Before any dialogue the number is 0.
  device.sendTo(to, LegacyDevice::reply(0x4000, 0, {4, 5}));
  ASSERT_TRUE(test::waitUntil([&] { return c.iAvailable() == UTrelkConnection::AVAILABLE; }, 5000));
  char buffer[8] = {};
  bool deviceError = false;
  EXPECT_EQ(2, c.iRead(buffer, sizeof buffer, deviceError));
  EXPECT_TRUE(deviceError);
  EXPECT_EQ(4, buffer[0]);
  EXPECT_EQ(0, c.iRead(buffer, sizeof buffer, deviceError));

  device.sendTo(to, LegacyDevice::reply(0, 0, {6}));
  ASSERT_TRUE(test::waitUntil([&] { return c.iAvailable() == UTrelkConnection::AVAILABLE; }, 5000));
  c.iFlush();
  EXPECT_EQ(UTrelkConnection::NOTHING_HELD, c.iAvailable());
  // Reading goes on after the flush.
  device.sendTo(to, LegacyDevice::reply(0, 0, {8}));
  ASSERT_TRUE(test::waitUntil([&] { return c.iAvailable() == UTrelkConnection::AVAILABLE; }, 5000));
  EXPECT_EQ(1, c.iRead(buffer, sizeof buffer, deviceError));
  EXPECT_FALSE(deviceError);
  EXPECT_EQ(8, buffer[0]);

  EXPECT_TRUE(c.close());
  EXPECT_FALSE(c.isOpen());
  EXPECT_EQ(UTrelkConnection::NOT_OPEN, c.iAvailable());
  EXPECT_EQ(-1, c.iRead(buffer, sizeof buffer, deviceError));
  EXPECT_TRUE(log_->waitFor("Tried to read from closed connection"));
  EXPECT_TRUE(log_->waitFor("legacy: close()"));
  EXPECT_TRUE(log_->waitFor("legacy: abort()"));
  // A closed connection does not reopen.
  EXPECT_FALSE(c.connectLocal(device.endpoint()));
}

TEST_F(UTrelkConnectionTest, AnAbortFromAnotherThreadEndsAWaitingDialogue) {
  LegacyDevice device(LegacyDevice::silent());
  auto c = connectTo(device);
  auto done = std::async(std::launch::async, [&] { return run(*c, {'a'}, 64, 10000, 1000).result; });
  ASSERT_TRUE(test::waitUntil([&] { return device.requestCount() == 1; }, 5000));
  const auto start = Clock::now();
  c->abort();
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  EXPECT_EQ(UTrelkConnection::DLG_RECEIVE_FAILURE, done.get());
  EXPECT_LT(msSince(start), 2000);
  EXPECT_TRUE(log_->waitFor("dialogue: Receive error"));
  // Dialogues on a closed connection fail at once.
  EXPECT_EQ(UTrelkConnection::DLG_SEND_FAILURE, run(*c, {'b'}, 64, 1000, 100).result);
}

TEST_F(UTrelkConnectionTest, AReceiveErrorClosesTheConnectionWithoutWaitingForItself) {
  LegacyDevice device(LegacyDevice::silent());
  auto c = connectTo(device);
  // Hold a reply, so that no real receive is pending: the completion below stands for it.
  const boost::asio::ip::udp::endpoint to(boost::asio::ip::address_v4::loopback(), c->localEndpoint().port());
  device.sendTo(to, LegacyDevice::reply(0, 0));
  ASSERT_TRUE(test::waitUntil([&] { return c->iAvailable() == UTrelkConnection::AVAILABLE; }, 5000));
  const auto start = Clock::now();
  UTrelkConnectionTestPeer::completeRead(*c, boost::asio::error::connection_refused, 0);
  EXPECT_LT(msSince(start), 500);
  EXPECT_FALSE(c->isOpen());
  EXPECT_TRUE(log_->waitFor("legacy: handleRead error: " + std::to_string(ECONNREFUSED) + " "));
  EXPECT_TRUE(log_->waitFor("legacy: abort()"));
}

TEST_F(UTrelkConnectionTest, OnlyTheThreeClosingErrorsCloseQuietly) {
  struct Case {
    boost::system::error_code error;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {boost::asio::error::eof, true},
      {boost::asio::error::operation_aborted, true},
      {boost::asio::error::connection_aborted, true},
      // The value of end of file, in another category: a plain error.
      {boost::system::error_code(2, boost::system::generic_category()), false},
  };
  for (const Case& k : cases) {
    log_->clear();
    LegacyDevice device(LegacyDevice::silent());
    auto c = connectTo(device);
    UTrelkConnectionTestPeer::completeRead(*c, k.error, 0);
    EXPECT_FALSE(c->isOpen()) << k.error.message();
    EXPECT_TRUE(log_->waitFor(k.quiet ? "legacy: handleRead: Connection closed" : "legacy: handleRead error: 2 "))
        << k.error.message();
  }
}

TEST_F(UTrelkConnectionTest, DestructionWithAPendingReceiveWaitsForIt) {
  LegacyDevice device(LegacyDevice::silent());
  for (int i = 0; i < 20; ++i) {
    auto c = connectTo(device);
    const auto start = Clock::now();
    c.reset();
    EXPECT_LT(msSince(start), 1000);
  }
  EXPECT_TRUE(log_->waitFor("+dtor+ UTrelkConnection, abort completed"));
}

TEST_F(UTrelkConnectionTest, OnItsOwnEventLoopADialogueFailsAtOnceAndAnAbortDoesNotWait) {
  LegacyDevice device(LegacyDevice::silent());
  auto c = connectTo(device);
  auto other = connectTo(device);  // a receive pending, whose completion must run on its loop
  boost::asio::io_context& loop = UTrelkConnectionTestPeer::loop(*c);
  ASSERT_NE(TrelkEventLoops::share(loop), nullptr);
  boost::asio::io_context& otherLoop = UTrelkConnectionTestPeer::loop(*other);
  std::promise<std::pair<int, long>> dialogue;
  boost::asio::post(loop, [&] {
    const auto start = Clock::now();
    const int result = run(*c, {'a'}, 64, 5000, 1000).result;
    dialogue.set_value({result, msSince(start)});
  });
  std::promise<long> destroyed;
  boost::asio::post(otherLoop, [&] {
    const auto start = Clock::now();
    other.reset();
    destroyed.set_value(msSince(start));
  });
  auto got = dialogue.get_future();
  ASSERT_EQ(std::future_status::ready, got.wait_for(std::chrono::seconds(10)));
  const std::pair<int, long> outcome = got.get();
  EXPECT_EQ(UTrelkConnection::DLG_RECEIVE_FAILURE, outcome.first);
  EXPECT_LT(outcome.second, 500);
  EXPECT_EQ(device.requestCount(), 0u);
  EXPECT_TRUE(log_->waitFor("legacy dialogue refused: it would block the connection's own event loop"));
  auto gone = destroyed.get_future();
  ASSERT_EQ(std::future_status::ready, gone.wait_for(std::chrono::seconds(10)));
  EXPECT_LT(gone.get(), 500);
  // Off the loop the same connection's dialogues wait as before.
  EXPECT_EQ(UTrelkConnection::DLG_RECEIVE_FAILURE, run(*c, {'b'}, 64, 100, 100).result);
  EXPECT_TRUE(test::waitUntil([&] { return device.requestCount() >= 1; }, 5000));
}

TEST(UTrelkConnectionReplyTest, OnlyAWholeHeaderWithTheNumberMatches) {
  struct Case {
    Bytes datagram;
    uint32_t expected;
    UTrelkConnection::Reply reply;
  };
  const std::vector<Case> cases = {
      {{}, 0, UTrelkConnection::Reply::SHORT},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, UTrelkConnection::Reply::SHORT},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, UTrelkConnection::Reply::MATCH},
      {{0, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}, 0x01020304, UTrelkConnection::Reply::MATCH},
      {{0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0}, 0x01020304, UTrelkConnection::Reply::OTHER_SEQUENCE},
  };
  for (const Case& k : cases) {
    uint32_t sequence = 0xDEAD;
    EXPECT_EQ(k.reply, UTrelkConnection::checkReply(k.datagram.data(), k.datagram.size(), k.expected, sequence));
  }
}

TEST(UTrelkConnectionReplyTest, TheCopyOutWritesNothingWhenTheBodyDoesNotFit) {
  const Bytes datagram = LegacyDevice::reply(0x4000, 1, {1, 2, 3, 4});
  char buffer[4] = {'x', 'x', 'x', 'x'};
  bool deviceError = false;
  EXPECT_EQ(-1, UTrelkConnection::copyReply(datagram.data(), datagram.size(), buffer, 3, deviceError));
  EXPECT_EQ('x', buffer[0]);
  EXPECT_FALSE(deviceError);
  EXPECT_EQ(4, UTrelkConnection::copyReply(datagram.data(), datagram.size(), buffer, 4, deviceError));
  EXPECT_EQ(4, buffer[3]);
  EXPECT_TRUE(deviceError);
  EXPECT_EQ(-1, UTrelkConnection::copyReply(datagram.data(), 11, buffer, 4, deviceError));
}

}  // namespace
}  // namespace trelk

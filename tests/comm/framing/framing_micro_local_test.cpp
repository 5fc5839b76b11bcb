/*
 * Exchanges requests with a fake legacy device through a FramingMicroLocal and checks its result
 * codes, what is left in the caller's buffer and how many requests reached the device. framingTo
 * opens a connection to the device and puts the framing on top; one test passes a manual clock to
 * it so that a long wait takes little real time. A request and its answer share one buffer, so the
 * tests look closely at its length and position after a failure. The last tests cover closing,
 * from the framing's side and from the connection's.
 */
#include "comm/framing/framing_micro_local.h"

#include <chrono>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/configuration_access.h"
#include "support/legacy_device.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::LegacyDevice;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class FramingMicroLocalTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__); }

  // Without a `time` argument the connection gets a null clock. The type is written as
  // trelk::Clock because the alias above makes plain Clock the steady clock. The connect is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<FramingMicroLocal> framingTo(const LegacyDevice& device,
                                               std::shared_ptr<trelk::Clock> time = nullptr) {
    auto c = std::make_shared<UTrelkConnection>("legacy", std::move(time));
    EXPECT_TRUE(c->connectLocal(device.endpoint()));
    return FramingMicroLocal::create("ClientPeer", "(1.2.0) lamp", c);
  }

  test::ScopedConfigurationLocated located_;
  test::ScopedCaptureLog log_;
};

TEST_F(FramingMicroLocalTest, RepliesAndDeviceErrorsComeBackInTheBuffer) {
  struct Case {
    uint32_t flags;
    Bytes body;
    Framing::result_t result;
  };
  // The 0x4000 flag turns the result into NOTIFICATION, but the body is delivered just as for a
  // success. An empty body is a success too.
  const std::vector<Case> cases = {
      {0, {'o', 'k'}, Framing::SUCCESS},
      {0x4000, {'b', 'a', 'd'}, Framing::NOTIFICATION},
      {0, {}, Framing::SUCCESS},
  };
  for (const Case& k : cases) {
    LegacyDevice device([&k](const LegacyDevice::Request& r, size_t) {
      return std::vector<LegacyDevice::Reply>{{LegacyDevice::reply(k.flags, r.sequence(), k.body)}};
    });
    auto framing = framingTo(device);
    uint8_t buffer[64] = {'r', 'e', 'q'};
    // Starts at a value no case returns, so the empty reply shows that the length is really
    // written as 0.
    size_t received = 99;
    EXPECT_EQ(k.result, framing->sendRecv(buffer, sizeof buffer, 3, received, 2000, 500)) << k.flags;
    EXPECT_EQ(k.body, Bytes(buffer, buffer + received)) << k.flags;
    ASSERT_EQ(1u, device.requestCount());
    EXPECT_EQ((Bytes{'r', 'e', 'q'}), device.requests()[0].body());
  }
  // Comes from the second case: "bad" has three bytes, the other bodies two and none.
  EXPECT_TRUE(log_->waitFor("ucon_->dialogue() finished, res == 1, rdLen == 3"));
}

TEST_F(FramingMicroLocalTest, NoAnswerGivesRecvFailWithThePositionBackAtTheStart) {
  LegacyDevice device(LegacyDevice::silent());
  auto clock = std::make_shared<test::ManualClock>();
  auto framing = framingTo(device, clock);
  uint8_t bytes[32] = {1, 2, 3, 4};
  Buffer buffer(bytes, sizeof bytes);
  // Moving the position marks the first four bytes as the request.
  ASSERT_TRUE(buffer.goTo(bytes + 4));
  uint16_t tag = 0x1234;
  const auto start = clock->now();
  // The call blocks until 5000 ms have passed on the manual clock, so that clock has to move while
  // the call runs.
  EXPECT_EQ(Framing::RECV_FAIL, test::runOnManualClock(*clock, [&] { return framing->sendRecvBody(buffer, tag, 5000, 1000); }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
  // The end comes at the wait's deadline, at most one pause of the resend wait later.
  EXPECT_GE(took, 5000);
  EXPECT_LE(took, 5008);
  // On failure the buffer counts as empty and the tag keeps its value, so a caller who wants to
  // try again has to set the position anew.
  EXPECT_EQ(0u, buffer.used());
  EXPECT_EQ(0x1234, tag);
  // The device takes requests in on its own time, so this wait is in real time. One request per
  // 1000 ms goes out at 0, 1000, 2000, 3000 and 4000, which makes five; the exact check after it
  // would catch a sixth.
  EXPECT_TRUE(test::waitUntil([&] { return device.requestCount() >= 5; }, 2000));
  EXPECT_EQ(5u, device.requestCount());
  EXPECT_TRUE(log_->waitFor("DLG_RECEIVE_FAILURE"));
  EXPECT_TRUE(log_->waitFor("Returning RECV_FAIL"));
}

TEST_F(FramingMicroLocalTest, ARequestBeyondOneDatagramGivesSendFail) {
  LegacyDevice device(LegacyDevice::echo());
  auto framing = framingTo(device);
  // Larger than either request, so that the limit met below is that of the datagram and not of the
  // buffer.
  std::vector<uint8_t> bytes(1600, 0x41);
  size_t received = 0;
  // 1488 bytes is the most that fits, and one more is refused before anything is sent: the device
  // counts only the second request. The refusal does not close the framing, which is used again
  // straight away.
  EXPECT_EQ(Framing::SEND_FAIL, framing->sendRecv(bytes.data(), bytes.size(), 1489, received, 500, 100));
  EXPECT_EQ(Framing::SUCCESS, framing->sendRecv(bytes.data(), bytes.size(), 1488, received, 2000, 500));
  EXPECT_EQ(1488u, received);
  EXPECT_EQ(1u, device.requestCount());
}

TEST_F(FramingMicroLocalTest, AReplyLargerThanTheBufferGivesRecvFail) {
  LegacyDevice device([](const LegacyDevice::Request& r, size_t) {
    return std::vector<LegacyDevice::Reply>{{LegacyDevice::reply(0, r.sequence(), Bytes(40, 1))}};
  });
  auto framing = framingTo(device);
  uint8_t bytes[16] = {'a'};
  Buffer buffer(bytes, sizeof bytes);
  ASSERT_TRUE(buffer.goTo(bytes + 1));
  uint16_t tag = 0;
  EXPECT_EQ(Framing::RECV_FAIL, framing->sendRecvBody(buffer, tag, 2000, 2000));
  EXPECT_EQ(0u, buffer.used());
  // The oversized reply is dropped whole; not even its first 16 bytes are written over the
  // request.
  EXPECT_EQ('a', bytes[0]);
  EXPECT_TRUE(log_->waitFor("legacy: Data lost, room for 16 bytes of 40"));
}

TEST_F(FramingMicroLocalTest, OnlyTheExchangeIsOffered) {
  LegacyDevice device(LegacyDevice::echo());
  auto framing = framingTo(device);
  EXPECT_EQ(Framing::CONNECT_LOCAL_LEGACY, framing->framingType());
  // Pins the number behind the name as well, so that renumbering the enum fails here.
  EXPECT_EQ(2, framing->framingType());
  EXPECT_FALSE(framing->isTagSupported());
  EXPECT_TRUE(framing->clientRole());
  EXPECT_EQ("(1.2.0) lamp", framing->name());
  EXPECT_EQ(0, framing->framingState());
  uint8_t data[4] = {1, 2, 3, 4};
  OBuffer out(data, sizeof data);
  out.iSkip(sizeof data);
  EXPECT_EQ(Framing::INV_OP, framing->send(out, 0, false, Framing::Payloads()));
  // The typed null pointer selects the overload for a single payload; both forms of send are
  // refused and nothing reaches the device.
  EXPECT_EQ(Framing::INV_OP, framing->send(out, 0, false, std::shared_ptr<Payload>()));
  EXPECT_EQ(0u, device.requestCount());
}

TEST_F(FramingMicroLocalTest, ClosingTwiceGivesClosedBothTimes) {
  LegacyDevice device(LegacyDevice::echo());
  auto framing = framingTo(device);
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  EXPECT_EQ(1, framing->framingState());
  EXPECT_EQ(Framing::CLOSED, framing->framingClose());
  EXPECT_TRUE(log_->waitFor("Trying to close already closed connection"));
  // Exactly one such line after two closes: the first close did not log it.
  EXPECT_EQ(1u, log_->count("Trying to close already closed connection"));
  EXPECT_EQ(1, framing->framingState());
  EXPECT_TRUE(framing->isClosed());
  // An exchange on the closed framing sends nothing.
  uint8_t bytes[8] = {1};
  // Starts at 5 to show that a refused exchange still sets the length to 0.
  size_t received = 5;
  EXPECT_EQ(Framing::CLOSED, framing->sendRecv(bytes, sizeof bytes, 1, received, 300, 100));
  EXPECT_EQ(0u, received);
  EXPECT_EQ(0u, device.requestCount());
}

TEST_F(FramingMicroLocalTest, AConnectionThatClosedItselfMakesTheFramingClosed) {
  LegacyDevice device(LegacyDevice::echo());
  auto c = std::make_shared<UTrelkConnection>("legacy");
  ASSERT_TRUE(c->connectLocal(device.endpoint()));
  auto framing = FramingMicroLocal::create("ClientPeer", "x", c);
  EXPECT_EQ(0, framing->framingState());
  c->abort();
  // The state follows the connection: it goes from 0 to 1 although nothing was called on the
  // framing.
  EXPECT_EQ(1, framing->framingState());
  uint8_t bytes[8] = {1};
  size_t received = 0;
  // An exchange gives SEND_FAIL here, not the CLOSED that follows the framing's own framingClose,
  // although framingState is 1 in both cases.
  EXPECT_EQ(Framing::SEND_FAIL, framing->sendRecv(bytes, sizeof bytes, 1, received, 300, 100));
  // A framing over a connection that never opened is closed from the start.
  auto never = FramingMicroLocal::create("ClientPeer", "y", std::make_shared<UTrelkConnection>("n"));
  EXPECT_EQ(1, never->framingState());
}

}  // namespace
}  // namespace trelk

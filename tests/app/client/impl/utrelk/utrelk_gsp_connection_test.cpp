// Covers app/client/impl/utrelk/utrelk_gsp_connection.cpp and
// utrelk_connection_wrapper_interface.cpp: the readiness wait on the manual clock, the mapping of
// framing results and types, the forwarded texts.
#include "app/client/impl/utrelk/utrelk_gsp_connection.h"

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "app/common/connection/scripted_connection.h"
#include "base/log.h"
#include "scripted_framing.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/manual_clock.h"
#include "util/trelk_events.h"

namespace trelk::test {
namespace {

class UTrelkGspConnectionTest : public ::testing::Test {
 protected:
  UTrelkGspConnectionTest() { Log::enableString("default.trace", __FILE__, __LINE__); }
  ScopedCaptureLog log;
};

struct ResultCase {
  int result;
  std::vector<uint8_t> reply;
  bool ok;
  int error;
  int exception;  // 99: untouched
  const char* line;
};

TEST_F(UTrelkGspConnectionTest, FramingResultsMapToCodesAndLines) {
  const ResultCase cases[] = {
      {0, {1, 2, 3}, true, 0, 99, "Framing send/recv successfully completed (received 3 bytes)"},
      {1, {0, 0, 0, 4}, false, 2000065, 4, "Device sent application exception 4"},
      {1, {0, 4}, false, 2000058, -1,
       "Device sent exception but it could not be read from buffer - considering this a non-application problem"},
      {2, {}, false, 2000058, 99, "Framing send/recv error: NONE_AVAIL"},
      {3, {}, false, 2000033, 99, "Framing send/recv error: RECV_FAIL"},
      {4, {}, false, 2000058, 99, "An error occurred when communicating with Trelk device, status = 4"},
      {5, {}, false, 2000032, 99, "Framing send/recv error: SEND_FAIL"},
      {6, {}, false, 2000058, 99, "Framing send/recv error: CLOSED"},
      {7, {}, false, 2000058, 99, "Framing send/recv error: ERR"},
      {8, {}, false, 2000058, 99, "Framing send/recv error: INV_OP"},
      {9, {}, false, 2000058, 99, "An error occurred when communicating with Trelk device, status = 9"},
  };
  for (const ResultCase& k : cases) {
    SCOPED_TRACE(k.line);
    ScriptedDevice device;
    device.framing->script(static_cast<Framing::result_t>(k.result), k.reply);
    std::vector<uint8_t> buffer(1500, 0);
    buffer[0] = 0x42;
    size_t replyLength = 77;
    int error = 1;
    int exception = 99;
    EXPECT_EQ(k.ok, device.connection->sendAndReceive(buffer.data(), buffer.size(), 1, replyLength, 5000, 1000,
                                                      error, exception));
    EXPECT_EQ(k.error, error);
    EXPECT_EQ(k.exception, exception);
    ASSERT_TRUE(log->waitFor(k.line));
    ASSERT_EQ(1u, device.framing->requests().size());
    EXPECT_EQ(std::vector<uint8_t>{0x42}, device.framing->requests()[0]);
    // The configured waits reach the framing as they are.
    EXPECT_EQ((std::vector<int>{5000, 1000}), device.framing->waits());
    if (k.ok) {
      EXPECT_EQ(k.reply, std::vector<uint8_t>(buffer.begin(), buffer.begin() + replyLength));
    }
  }
}

TEST_F(UTrelkGspConnectionTest, ConnectionTypeFollowsTheFramingType) {
  const ConnectionType expected[] = {UnknownConnection, TCP, LocalLegacy, TCP, P2P, LocalConnection, TCP,
                                     UnknownConnection};
  const char* const printed[] = {"Unknown", "TCP", "LocalLegacy", "TCP", "P2P", "LocalConnection", "TCP", "Unknown"};
  for (int type = 0; type <= 7; ++type) {
    SCOPED_TRACE(type);
    ScriptedDevice device(0, static_cast<Framing::connect_t>(type));
    EXPECT_EQ(expected[type], device.connection->connectionType());
    std::ostringstream os;
    os << device.connection->connectionType();
    EXPECT_EQ(printed[type], os.str());
  }
  UTrelkGspConnection plain(boost::make_shared<ScriptedConnection>());
  EXPECT_EQ(UnknownConnection, plain.connectionType());
}

TEST_F(UTrelkGspConnectionTest, TypeNames) {
  const char* const names[] = {"P2P", "TCP", "HTTP", "LocalLegacy", "LocalConnection", "Framing", "Unknown", ""};
  for (int value = 0; value <= 7; ++value) {
    std::ostringstream os;
    os << static_cast<ConnectionType>(value);
    EXPECT_EQ(names[value], os.str()) << value;
  }
}

TEST_F(UTrelkGspConnectionTest, NoFramingFailsWithoutAnExchange) {
  auto plain = boost::make_shared<ScriptedConnection>();
  UTrelkGspConnection connection(plain);
  uint8_t buffer[16] = {1};
  size_t replyLength = 0;
  int error = 0;
  int exception = 0;
  EXPECT_FALSE(connection.sendAndReceive(buffer, sizeof buffer, 1, replyLength, 5000, 1000, error, exception));
  EXPECT_EQ(Event::DATA_TRANSMISSION_PROBLEM, error);
  EXPECT_EQ(0, exception);
  EXPECT_TRUE(log->waitFor("Framing pointer not available"));
  EXPECT_TRUE(plain->sentBytes().empty());
}

// Runs one exchange on a thread of its own while the test moves the manual clock on, one due
// pause after another; returns the exchange's result and how far the clock moved.
struct ClockedExchange {
  bool ok = false;
  int error = 0;
  int64_t movedMs = 0;
};

ClockedExchange exchangeOnManualClock(ManualClock& clock, ScriptedDevice& device) {
  ClockedExchange r;
  const auto start = clock.now();
  r.ok = runOnManualClock(clock, [&] {
    std::vector<uint8_t> buffer(1500, 7);
    size_t replyLength = 0;
    int exception = 0;
    return device.connection->sendAndReceive(buffer.data(), buffer.size(), 1, replyLength, 5000, 1000, r.error,
                                             exception);
  });
  r.movedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return r;
}

TEST_F(UTrelkGspConnectionTest, ReadinessWaitEndsAfter12500Ms) {
  auto clock = std::make_shared<ManualClock>();
  ScriptedDevice device(-1, Framing::CONNECT_UDP_P2P, clock);
  const auto begun = std::chrono::steady_clock::now();
  const ClockedExchange r = exchangeOnManualClock(*clock, device);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(Event::DATA_TRANSMISSION_PROBLEM, r.error);
  EXPECT_EQ(12500, r.movedMs);
  EXPECT_TRUE(log->waitFor("Framing not ready within 12500 ms"));
  EXPECT_TRUE(device.framing->requests().empty());
  // 12500 ms of pauses of 0, 0, 2, 2, 4, 4 and then 8 ms: about 1560 polls, none in real time.
  EXPECT_GT(device.framing->polls(), 1500);
  EXPECT_LT(device.framing->polls(), 1600);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
}

TEST_F(UTrelkGspConnectionTest, ReadyFramingContinuesAfterItsPauses) {
  auto clock = std::make_shared<ManualClock>();
  // Ready at the seventh poll: the pauses before it were 0, 0, 2, 2, 4 and 4 ms.
  ScriptedDevice device(6, Framing::CONNECT_UDP_P2P, clock);
  const ClockedExchange r = exchangeOnManualClock(*clock, device);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(12, r.movedMs);
  EXPECT_TRUE(log->waitFor("Framing is ready, continuing"));
  EXPECT_EQ(1u, device.framing->requests().size());
}

TEST_F(UTrelkGspConnectionTest, TextsAndStateAreTheWrappedConnections) {
  ScriptedDevice device;
  device.connection->setCustomUrl("https://drivers.example.test/d.zip");
  device.connection->setMicroVersion("2.7");
  EXPECT_EQ("https://drivers.example.test/d.zip", device.adapter->customUrl());
  EXPECT_EQ("2.7", device.connection->microVersion());
  EXPECT_EQ(device.adapter, device.connection->getConnection());
  EXPECT_TRUE(device.connection->isOpen());
  device.connection->close();
  EXPECT_FALSE(device.connection->isOpen());
  EXPECT_FALSE(device.framing->isOpen());
}

}  // namespace
}  // namespace trelk::test

// Covers app/common/connection/abstract_connection.cpp: names, the whole-buffer receive and send.
#include "app/common/connection/abstract_connection.h"

#include <time.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_connection.h"
#include "support/capture_log.h"

namespace trelk {
namespace test {
namespace {

// Counts the calling thread alone, so work done by a helper thread does not show up in the
// difference of two readings.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class AbstractConnectionTest : public ::testing::Test {
 protected:
  // The capture is a member and therefore already in place when the category is switched on.
  void SetUp() override { Log::enableString("connection.trace", __FILE__, __LINE__); }
  ScopedCaptureLog log;
};

TEST_F(AbstractConnectionTest, AFreshConnectionHasNoNameAndNoError) {
  ScriptedConnection c;
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The rest is an address that differs from run to run.
  EXPECT_EQ(0u, c.desc().rfind("[<0x", 0)) << c.desc();
  EXPECT_EQ("(no error)", c.getLastError());
  EXPECT_TRUE(c.isOpen());
  EXPECT_FALSE(c.isOtherPeerMicroDevice());
  c.setName("lamp");
  EXPECT_EQ("[lamp <" + c.id() + ">]", c.desc());
  std::ostringstream os;
  // A null pointer can be streamed as well and prints a placeholder.
  os << c << " " << boost::shared_ptr<AbstractConnection>();
  EXPECT_EQ(c.desc() + " [<null>]", os.str());
  EXPECT_EQ("", c.customUrl());
  c.setCustomUrl("https://drivers.example.test/lamp.zip");
  EXPECT_EQ("https://drivers.example.test/lamp.zip", c.customUrl());
}

TEST_F(AbstractConnectionTest, CustomUrlReadsAreLoggedInTheUser1Category) {
  Log::enableString("connection.user1", __FILE__, __LINE__);
  ScriptedConnection c;
  (void)c.customUrl();
  // The first read meets an empty url and the second a set one, and each has its own log line.
  c.setCustomUrl("u");
  (void)c.customUrl();
  EXPECT_TRUE(log->waitFor("Custom url (override) accessed, but empty"));
  EXPECT_TRUE(log->waitFor("Custom url (override) accessed: 'u'"));
}

// What one whole-buffer call meets, and what comes of it.
struct WholeCase {
  const char* name;
  bool receiving;
  size_t length;
  int chunk;
  // Each step is a receive status with its bytes. Status 0 delivers data, 4 reports a closed
  // connection and 5 an error.
  std::vector<ScriptedConnection::Step> steps;  // receive answers
  // In these scripts -2 means the piece was taken whole, 0 that the connection is busy and the
  // same piece must be offered again, and -1 an error.
  std::vector<int> sendAnswers;
  bool result;
  // Every try is listed, so a piece that met a busy connection appears twice.
  std::vector<int> sendLengths;  // the pieces handed to send, in order
  size_t receiveCalls;
  const char* logged;  // a line that must appear, or null
  bool openAfter;
};

TEST_F(AbstractConnectionTest, WholeBufferReceiveAndSend) {
  // A piece is at most 61440 bytes, and chunk 0 selects that size: 150000 goes out as 61440, 61440
  // and 27120. On the receiving side, chunk 8 splits each ten byte step into 8 and 2, which makes
  // four calls. A failed receive closes the connection, while a failed send leaves it open.
  const std::vector<WholeCase> cases = {
      {"receive of nothing", true, 0, 0, {}, {}, true, {}, 0, nullptr, true},
      {"send of nothing", false, 0, 0, {}, {}, true, {}, 0, nullptr, true},
      {"receive in pieces", true, 20, 8, {{0, "0123456789"}, {0, "abcdefghij"}}, {}, true, {}, 4, nullptr, true},
      {"closed after 10 of 20",
       true,
       20,
       0,
       {{0, "0123456789"}, {4, ""}},
       {},
       false,
       {},
       2,
       "Receive all failed on connection lamp: Expected 20, got 10 bytes",
       false},
      {"error", true, 5, 0, {{5, ""}}, {}, false, {}, 1, "An error occurred during receive all: carrier lost", false},
      {"send chunk 100000", false, 150000, 100000, {}, {}, true, {61440, 61440, 27120}, 0, nullptr, true},
      {"send chunk 0", false, 150000, 0, {}, {}, true, {61440, 61440, 27120}, 0, nullptr, true},
      {"send chunk 1000", false, 2500, 1000, {}, {}, true, {1000, 1000, 500}, 0, nullptr, true},
      {"busy is retried", false, 70000, 0, {}, {0, -2, 0, -2}, true, {61440, 61440, 8560, 8560}, 0, nullptr, true},
      {"send error",
       false,
       70000,
       0,
       {},
       {-2, -1},
       false,
       {61440, 8560},
       0,
       "Send all failed on connection lamp: Wanted to send 70000, sent 61440 bytes",
       true},
  };
  for (const WholeCase& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedConnection c;
    c.setName("lamp");
    // The error case expects this text at the end of its log line.
    c.setLastError("carrier lost");
    for (const auto& s : k.steps) c.script(s);
    c.scriptSends(k.sendAnswers);
    // The extra byte keeps the vector from being empty in the cases of length 0, so data() points
    // to real storage.
    std::vector<char> buffer(k.length + 1, '\0');
    for (size_t i = 0; i < k.length; ++i) buffer[i] = static_cast<char>('a' + i % 26);
    const bool r = k.receiving ? c.receiveAll(buffer.data(), k.length, static_cast<size_t>(k.chunk))
                               : c.sendAll(buffer.data(), k.length, k.chunk);
    EXPECT_EQ(k.result, r);
    EXPECT_EQ(k.sendLengths, c.sendLengths());
    EXPECT_EQ(k.receiveCalls, c.receives());
    if (k.logged) {
      // The capture is shared by all cases, but the expected lines differ from each other, so one
      // case cannot be satisfied by the line of another.
      EXPECT_TRUE(log->waitFor(k.logged, 1000));
    }
    EXPECT_EQ(k.openAfter, c.isOpen());
    if (k.receiving && k.result && k.length > 0) {
      // Only one successful receive case has a length above 0, so its text can stand here as a
      // constant.
      EXPECT_EQ("0123456789abcdefghij", std::string(buffer.data(), k.length));
    }
    if (!k.receiving && k.result) {
      EXPECT_EQ(std::string(buffer.data(), k.length), c.sentBytes());
    }
    // The whole-buffer calls leave the traffic totals alone here; TrafficTotalsAddUp raises them
    // through their own methods.
    EXPECT_EQ(0u, c.getTotalSent());
    EXPECT_EQ(0u, c.getTotalReceived());
  }
}

TEST_F(AbstractConnectionTest, WaitingForSlowDataLeavesTheProcessorFree) {
  ScriptedConnection c;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c.deliver("late");
  });
  char buffer[4];
  const double cpu = threadCpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.receiveAll(buffer, sizeof(buffer), 0));
  const double spent = threadCpuSeconds() - cpu;
  // Joined ahead of the checks; destroying a thread that is still joinable would end the process.
  late.join();
  // The clock starts after the thread does, so part of its one second may already be over; the
  // bound of 900 ms allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
  // A loop that polled without sleeping would burn close to the full second of processor time.
  EXPECT_LT(spent, 0.1);
  EXPECT_EQ("late", std::string(buffer, 4));
}

TEST_F(AbstractConnectionTest, TrafficTotalsAddUp) {
  ScriptedConnection c;
  c.incTotalSent(5);
  c.incTotalSent(7);
  c.incTotalReceived(3);
  EXPECT_EQ(12u, c.getTotalSent());
  EXPECT_EQ(3u, c.getTotalReceived());
}

TEST(AbstractConnectionDeathTest, AnUnknownReceiveStatusEndsTheProcess) {
  // In this style the statement runs in a freshly started process instead of a plain fork, so
  // threads already running in the test program do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScriptedConnection c;
        c.script({3, ""});
        char b[1];
        (void)c.receiveAll(b, 1, 0);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace test
}  // namespace trelk

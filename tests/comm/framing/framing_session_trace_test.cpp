// One whole session of comm/framing/packet_framing.cpp, framing.cpp, framing_keep_alive.cpp and
// comm/streaming/ on the manual clock, its log lines compared with framing_session.trace.
//
// A client and a device framing over UDP through the seeded proxy connect, run three exchanges
// that each lose one datagram, move 64 KB over a stream, keep alive while idle and close. The
// lines of the framing module and of the stream files are kept without time stamps, thread ids
// and line numbers. Within one step the threads interleave as they will, and how many
// acknowledgements a stream sends depends on when its reader runs: each step's lines are compared
// as their sorted set. A change of the trace is regenerated on purpose only, with
// scripts/regenerate-framing-trace.sh, and reviewed in the diff.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/log.h"
#include "comm/framing/packet_framing.h"
#include "comm/streaming/framing_stream_manager_c.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/log_levels.h"
#include "support/manual_clock.h"
#include "support/shared_io_drain.h"
#include "support/stream_rig.h"
#include "support/streamc_access.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::LossyUdpProxy;
using test::ManualClock;

// " {thread} [___MODULE,level] file(line):   text" as "MODULE level file: text"; empty for a
// line of neither the framing module nor the stream files.
std::string traceLine(const std::string& logged) {
  static const std::regex kLine(
      R"(^\s*\{[^}]*\}\s*\[_*([A-Za-z0-9]+)_*,_*([A-Za-z0-9]+)_*\]\s*([^()\s]+)\(\d+\):\s*(.*?)\s*$)");
  std::smatch m;
  if (!std::regex_match(logged, m, kLine)) return std::string();
  const std::string module = m[1], file = m[3];
  const bool streamFile = file.rfind("stream", 0) == 0 || file.rfind("utrelk_stream", 0) == 0 ||
                          file.rfind("framing_stream_manager", 0) == 0;
  if (module != "FRAMING" && !streamFile) return std::string();
  return module + " " + std::string(m[2]) + " " + file + ": " + std::string(m[4]);
}

class FramingSessionTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigurationAccess::markLocated();
    test::ConfigurationAccess::resetToDefaults();
    ASSERT_TRUE(test::ConfigurationAccess::impl()
                    .item(configkey::microKeepAliveInterval)
                    .setFromString("1000"));
    ASSERT_TRUE(test::ConfigurationAccess::impl()
                    .item(configkey::microKeepAliveTimeOut)
                    .setFromString("3000"));
    const LogMask::log_t framing = LogMask::FATAL | LogMask::ERR | LogMask::WARN | LogMask::INFO |
                                   LogMask::DBG | LogMask::TRACE | LogMask::STATE | LogMask::USER1;
    (void)Log::disableEnum(Log::FRAMING, LogMask::ALL, __FILE__, __LINE__);
    (void)Log::enableEnum(Log::FRAMING, framing, __FILE__, __LINE__);
    (void)Log::disableEnum(Log::DEFAULT, LogMask::ALL, __FILE__, __LINE__);
    (void)Log::enableEnum(
        Log::DEFAULT,
        LogMask::FATAL | LogMask::ERR | LogMask::WARN | LogMask::INFO | LogMask::STATE, __FILE__,
        __LINE__);
  }
  void TearDown() override {
    peers_.reset();
    clock_->runDue();
    (void)Log::disableEnum(Log::FRAMING, LogMask::ALL, __FILE__, __LINE__);
    test::logOnly(LogMask::FATAL | LogMask::ERR | LogMask::WARN);
    test::ConfigurationAccess::resetToDefaults();
  }

  // Ends a step: every line logged so far goes into the trace under `name`.
  void step(const std::string& name) {
    ASSERT_TRUE(capture_->flush());
    const std::vector<test::CaptureLog::Line> lines = capture_->lines();
    std::set<std::string> kept;
    for (size_t i = taken_; i < lines.size(); ++i) {
      const std::string line = traceLine(lines[i].text);
      if (!line.empty()) kept.insert(line);
    }
    taken_ = lines.size();
    trace_ << "== " << name << "\n";
    for (const std::string& line : kept) trace_ << line << "\n";
  }

  // Both directions of the proxy have taken what was sent so far.
  void flush() {
    EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_SERVER));
    EXPECT_TRUE(peers_->proxy.flush(LossyUdpProxy::TO_CLIENT));
  }

  // True once nothing is in flight: the proxy took what was sent, both framings read their
  // sockets and the pool ran what that posted, and no datagram passed meanwhile (at most 100
  // such rounds). On the manual clock nothing sends but what handles a datagram.
  bool quiet() {
    size_t seen = peers_->proxy.captured().size();
    for (int i = 0; i < 100; ++i) {
      flush();
      if (!peers_->waitSocketsRead(5000) || !test::drainSharedIo(2)) return false;
      flush();
      const size_t now = peers_->proxy.captured().size();
      if (now == seen) return true;
      seen = now;
    }
    return false;
  }

  // One exchange whose datagram toward `lost` is dropped once: the test moves the clock past the
  // attempt's interval once the loss is seen, and the resent request gets its answer.
  void exchangeLosingOne(LossyUdpProxy::Direction lost, uint8_t first) {
    const size_t before = peers_->proxy.count(lost);
    peers_->proxy.dropNext(lost, 1);
    std::vector<uint8_t> request{first, 2, 3, 4};
    std::vector<uint8_t> buffer(64);
    std::copy(request.begin(), request.end(), buffer.begin());
    auto exchanged = std::async(std::launch::async, [&] {
      size_t received = 0;
      const Framing::result_t r = peers_->client->sendRecv(
          buffer.data(), buffer.size(), request.size(), received, kExchangeWaitMs, kAttemptMs);
      return std::make_pair(r, received);
    });
    ASSERT_TRUE(peers_->proxy.waitForCount(lost, before + 1, 5000));
    flush();
    clock_->advance(kAttemptMs);
    ASSERT_EQ(std::future_status::ready, exchanged.wait_for(std::chrono::seconds(10)));
    const auto [result, received] = exchanged.get();
    EXPECT_EQ(Framing::SUCCESS, result);
    EXPECT_EQ(request.size(), received);
    flush();
  }

  static constexpr int kExchangeWaitMs = 3000;
  static constexpr int kAttemptMs = 500;

  test::ScopedCaptureLog capture_;
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<test::FramingPeers> peers_;
  size_t taken_ = 0;
  std::ostringstream trace_;
};

TEST_F(FramingSessionTrace, MatchesTheReferenceTrace) {
  peers_ = std::make_unique<test::FramingPeers>(63, "127.0.0.1", true, clock_);
  ASSERT_TRUE(peers_->waitChosen(5000));
  // Each side's keep-alive says it started from its own loop, which may come after the choice.
  ASSERT_TRUE(capture_->waitForCount("Start Packet Framing with KeepAlive", 2));
  step("connect");

  // The device answers every request with the request's bytes under its sequence number.
  {
    test::FramingResponder responder(peers_->device,
                                     [](const std::vector<uint8_t>& r) { return r; });
    exchangeLosingOne(LossyUdpProxy::TO_SERVER, 1);
    step("exchange losing the request");
    exchangeLosingOne(LossyUdpProxy::TO_CLIENT, 2);
    step("exchange losing the answer");
    exchangeLosingOne(LossyUdpProxy::TO_SERVER, 3);
    step("exchange losing the request again");
  }

  {
    std::shared_ptr<FramingStreamConfig> config = test::defaultStreamConfig();
    std::shared_ptr<StreamC> peer =
        test::StreamCAccess::passive(peers_->device, 0x1001, *config, clock_);
    std::shared_ptr<StreamingInterface> local =
        peers_->client->getStreamManager()->openAsync(peers_->client, config, 8000);
    ASSERT_TRUE(peer && local);
    const auto runUntil = [&](const std::function<bool()>& done) {
      return test::waitUntil(
          [&] {
            clock_->runDue();
            return done();
          },
          10000);
    };
    ASSERT_TRUE(runUntil([&] { return local->isOpen() && peer->isOpen(); }));
    const std::vector<uint8_t> data = test::patternBytes(64 * 1024, 63);
    auto reader = std::make_shared<test::HashingReader>(peer, data.size());
    reader->start();
    test::Result<test::IoResult> written;
    local->asyncWriteAll(data.data(), data.size(),
                         [&](const boost::system::error_code& e, size_t n) {
                           written.set(test::IoResult{e, n});
                         });
    ASSERT_TRUE(runUntil([&] { return written.waitFor(1, 0) && reader->done.waitFor(1, 0); }));
    EXPECT_FALSE(written.get().error);
    EXPECT_EQ(data.size(), reader->done.get().count);
    EXPECT_EQ(test::fnv1a(data.data(), data.size()), reader->hash());
    // The device's last window update may still be on its way after its reader is done: the
    // step ends once the wire has been quiet for a moment.
    EXPECT_TRUE(quiet());
    local->release();
    peer->release();
    clock_->runDue();
    flush();
    step("stream of 64 KB");
  }

  // Idle past two intervals: both sides send their KEEP_ALIVE, and both stay open.
  for (int i = 0; i < 25; ++i) {
    clock_->advance(100);
    flush();
  }
  EXPECT_TRUE(peers_->client->isOpen());
  EXPECT_TRUE(peers_->device->isOpen());
  // Each side has taken the other's KEEP_ALIVE in.
  EXPECT_TRUE(capture_->waitForCount("recv(ctrl): 8 bytes: KEEP_ALIVE[1]", 2));
  step("keep-alive");

  EXPECT_EQ(Framing::CLOSED, peers_->client->framingClose());
  flush();
  EXPECT_TRUE(test::waitUntil([&] { return peers_->client->isClosed(); }, 2000));
  // The device has taken the client's UDT_CLOSED in before it goes too.
  EXPECT_TRUE(capture_->waitFor("recv(ctrl): 4 bytes: UDT_CLOSED"));
  peers_.reset();
  clock_->runDue();
  step("close");

  const std::string path = TRELK_FRAMING_TRACE;
  if (std::getenv("TRELK_REGENERATE_TRACE") != nullptr) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << trace_.str();
    ASSERT_TRUE(out.good()) << path;
    GTEST_SKIP() << "regenerated " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path << " is missing: scripts/regenerate-framing-trace.sh writes it";
  std::ostringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(expected.str(), trace_.str()) << "The session's trace changed. If the change is meant, "
                                             "run scripts/regenerate-framing-trace.sh and "
                                             "review the diff of "
                                          << path;
}

}  // namespace
}  // namespace trelk

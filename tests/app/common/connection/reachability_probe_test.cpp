#include "app/common/connection/reachability_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "support/capture_log.h"
#include "support/clocked_call.h"
#include "support/configuration_access.h"
#include "support/network_namespace.h"

namespace trelk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test::ManualClock;
using test::runOnManualClock;

// A TCP server on 127.0.0.1 that treats every accepted connection one way.
class TestServer {
 public:
  enum class Mode {
    SEND_ONE_BYTE,   // sends "x" and keeps the connection
    ACCEPT_CLOSE,    // closes at once without a word
    ACCEPT_HOLD,     // keeps the connection silent
    NEVER_ACCEPT,    // a backlog of one that fills up: later connects hang in their handshake
  };

  explicit TestServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
          ::listen(fd_, mode == Mode::NEVER_ACCEPT ? 0 : 8) == 0;
    socklen_t len = sizeof(a);
    ok_ = ok_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    if (!ok_) return;
    if (mode == Mode::NEVER_ACCEPT) {
      // Fills the accept queue; its connect completes.
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok_ = filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : accepted_) ::close(fd);
    if (filler_ >= 0) ::close(filler_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  int accepted() const { return count_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      count_.fetch_add(1);
      if (mode_ == Mode::SEND_ONE_BYTE && ::send(c, "x", 1, MSG_NOSIGNAL) != 1) std::perror("send");
      if (mode_ == Mode::ACCEPT_CLOSE) {
        ::close(c);
      } else {
        accepted_.push_back(c);
      }
    }
  }

  const Mode mode_;
  int fd_ = -1;
  int filler_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> accepted_;  // server thread only, then the destructor
  std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// True while some socket of this machine's namespace is in the middle of its handshake
// towards `port` on 127.0.0.1.
bool connectPendingTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char wanted[16];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    char local[64], remote[64], state[8];
    int slot = 0;
    if (std::sscanf(line.c_str(), " %d: %63s %63s %7s", &slot, local, remote, state) != 4) continue;
    if (std::string(remote) == wanted && std::string(state) == "02") return true;  // SYN_SENT
  }
  return false;
}

class ReachabilityProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::enableString("default.trace", __FILE__, __LINE__);
  }
  void TearDown() override {
    test::ConfigurationAccess::resetToDefaults();
  }
  static void setKey(int key, const std::string& value) {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(key).setFromString(value));
  }
  static void probePort(uint16_t port) { setKey(configkey::probeServicePort, std::to_string(port)); }

  test::ScopedConfigurationLocated located;
  test::ScopedCaptureLog log;
};

TEST_F(ReachabilityProbeTest, OneByteFromTheHostIsSuccess) {
  TestServer server(TestServer::Mode::SEND_ONE_BYTE);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  auto probe = ReachabilityProbe::create("127.0.0.1");
  EXPECT_FALSE(probe->done());
  probe->start();
  ASSERT_TRUE(test::waitUntil([&] { return probe->done(); }));
  EXPECT_TRUE(probe->succeeded());
  const auto before = Clock::now();
  EXPECT_TRUE(probe->waitUntilDoneOrTimeout(2000));
  EXPECT_LT(Clock::now() - before, milliseconds(50));
  EXPECT_EQ(1, server.accepted());
  EXPECT_TRUE(log->waitFor("onResolve - ec=system:0"));
  EXPECT_TRUE(log->waitFor("onConnect - ec=system:0"));
  EXPECT_TRUE(log->waitFor("Got 1 bytes: x"));
  EXPECT_TRUE(log->waitFor("Successfully probed reachability of 127.0.0.1"));
  probe.reset();
  EXPECT_TRUE(log->waitFor("~dtor~"));
  EXPECT_TRUE(log->waitFor("Probe::stop()"));
}

TEST_F(ReachabilityProbeTest, HostThatClosesWithoutAWordGivesNoVerdictUntilTheTimeLimit) {
  TestServer server(TestServer::Mode::ACCEPT_CLOSE);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  const auto clock = std::make_shared<ManualClock>();
  auto probe = ReachabilityProbe::create("127.0.0.1", clock);
  const auto started = clock->now();
  probe->start();
  ASSERT_TRUE(log->waitFor("Error during read, probably due to shutdown in progress: "));
  EXPECT_FALSE(probe->done());
  EXPECT_FALSE(runOnManualClock(*clock, [&] { return probe->waitUntilDoneOrTimeout(2000); }));
  const auto waited = clock->now() - started;
  EXPECT_GE(waited, milliseconds(2000));
  EXPECT_LT(waited, milliseconds(2010));
  EXPECT_FALSE(probe->done());
  EXPECT_TRUE(log->waitFor("Failure probing reachability of 127.0.0.1 within time limit"));
  probe->cancel();
  EXPECT_TRUE(probe->done());
  EXPECT_FALSE(probe->succeeded());
  EXPECT_TRUE(log->waitFor("Probe cancelled before completion, client probably succeeded in task running in parallel"));
}

TEST_F(ReachabilityProbeTest, ClosedPortFailsAtOnce) {
  const uint16_t port = closedPort();
  ASSERT_NE(0, port);
  probePort(port);
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->start();
  EXPECT_FALSE(probe->waitUntilDoneOrTimeout(200));
  EXPECT_TRUE(probe->done());
  EXPECT_FALSE(probe->succeeded());
  EXPECT_TRUE(log->waitFor("Failure probing reachability of 127.0.0.1"));
}

TEST_F(ReachabilityProbeTest, SwitchedOffItSucceedsAtOnceAndConnectsNowhere) {
  TestServer server(TestServer::Mode::ACCEPT_HOLD);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  setKey(configkey::disableReachabilityProbe, "true");
  auto impl = ReachabilityProbeImpl::create("127.0.0.1");
  impl->start();
  EXPECT_TRUE(impl->done());
  EXPECT_TRUE(impl->succeeded());
  EXPECT_TRUE(impl->waitUntilDoneOrTimeout(5000));
  EXPECT_TRUE(log->waitFor("Reachability check disabled, returning positive default answer"));
  // Nothing pending holds it: no lookup or connect was started.
  const std::weak_ptr<ReachabilityProbeImpl> weak = impl;
  impl.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(0, server.accepted());
}

TEST_F(ReachabilityProbeTest, LateWaitReturnsAtOnce) {
  TestServer server(TestServer::Mode::ACCEPT_HOLD);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  const auto clock = std::make_shared<ManualClock>();
  auto probe = ReachabilityProbe::create("127.0.0.1", clock);
  probe->start();
  ASSERT_TRUE(test::waitUntil([&] { return server.accepted() == 1; }));
  clock->advance(1500);  // the time that has to pass
  const auto before = clock->now();
  EXPECT_FALSE(runOnManualClock(*clock, [&] { return probe->waitUntilDoneOrTimeout(1000); }));
  EXPECT_EQ(clock->now(), before);
  EXPECT_FALSE(probe->done());
  EXPECT_EQ(1, server.accepted());
}

TEST_F(ReachabilityProbeTest, WaitWithoutStartReturnsAtOnce) {
  auto probe = ReachabilityProbe::create("127.0.0.1");
  const auto before = Clock::now();
  EXPECT_FALSE(probe->waitUntilDoneOrTimeout(2000));
  EXPECT_LT(Clock::now() - before, milliseconds(50));
}

TEST_F(ReachabilityProbeTest, StoppedBeforeStartIgnoresStart) {
  TestServer server(TestServer::Mode::SEND_ONE_BYTE);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  auto impl = ReachabilityProbeImpl::create("127.0.0.1");
  impl->stop();
  impl->start();
  EXPECT_TRUE(impl->done());
  EXPECT_FALSE(impl->succeeded());
  EXPECT_FALSE(impl->waitUntilDoneOrTimeout(2000));
  EXPECT_TRUE(log->waitFor("Probe was cancelled before start"));
  const std::weak_ptr<ReachabilityProbeImpl> weak = impl;
  impl.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(0, server.accepted());
}

TEST_F(ReachabilityProbeTest, DroppedMidConnectStartsNoRead) {
  TestServer server(TestServer::Mode::NEVER_ACCEPT);
  ASSERT_TRUE(server.ok());
  probePort(server.port());
  auto probe = ReachabilityProbe::create("127.0.0.1");
  probe->start();
  ASSERT_TRUE(test::waitUntil([&] { return connectPendingTo(server.port()); })) << "the connect did not hang";
  EXPECT_FALSE(probe->done());
  probe.reset();
  EXPECT_TRUE(log->waitFor("~dtor~"));
  // The connect completes with an error (cancelled, or the shut-down socket's own); the object
  // lives until then, and no read follows.
  ASSERT_TRUE(log->waitFor("onConnect - ec="));
  EXPECT_TRUE(log->absent("onConnect - ec=system:0"));
  TLOG_ERROR << "probe test marker";
  ASSERT_TRUE(log->waitFor("probe test marker"));
  EXPECT_TRUE(log->absent("handleRead"));
  EXPECT_TRUE(log->absent("Successfully probed"));
}

TEST_F(ReachabilityProbeTest, UnresolvableNameFailsQuickly) {
  test::NetworkNamespaceOptions options;
  options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "198.18.0.2/24", true});
  test::runInNetworkNamespace(options, [this] {
    auto probe = ReachabilityProbe::create("nowhere.test");
    const auto started = Clock::now();
    probe->start();
    ASSERT_TRUE(test::waitUntil([&] { return probe->done(); }, 1000));
    EXPECT_LT(Clock::now() - started, milliseconds(1000));
    EXPECT_FALSE(probe->succeeded());
    EXPECT_TRUE(log->waitFor("onResolve - ec="));
    EXPECT_TRUE(log->absent("onConnect"));
  });
}

}  // namespace
}  // namespace trelk

#include "comm/websocket/server/websocket_server_connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "comm/websocket/client/websocket_client_connection.h"
#include "comm/websocket/client/websocket_client_manager.h"
#include "comm/websocket/server/websocket_server_manager.h"
#include "support/ws_peer.h"
#include "support/ws_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "util/trelk_error.h"

namespace trelk {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
const boost::system::error_code kSuccess(0, TrelkErrorCategoryContainer::category());
const boost::system::error_code kStopped(2, TrelkErrorCategoryContainer::category());

struct AcceptResult {
  bool done = false;
  boost::system::error_code ec;
  boost::shared_ptr<WebsocketServerConnection> connection;
};

class PendingAccept {
 public:
  explicit PendingAccept(WebsocketServerManager& manager) : promise_(std::make_shared<std::promise<AcceptResult>>()) {
    future_ = promise_->get_future();
    auto promise = promise_;
    manager.asyncAccept([promise](const boost::system::error_code& ec, boost::shared_ptr<WebsocketServerConnection> c) {
      promise->set_value(AcceptResult{true, ec, c});
    });
  }
  AcceptResult get(int ms = 10000) {
    if (future_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return AcceptResult();
    return future_.get();
  }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<AcceptResult>> promise_;
  std::future<AcceptResult> future_;
};

// Connects raw TCP sockets to the port, one after another, until destroyed. With `handshake`
// each sends the opening handshake and waits at most 2 s for the answer, counting those answered
// with 101; without, each is let go at once, so that accepts keep completing.
class ConnectLoop {
 public:
  ConnectLoop(uint16_t port, bool handshake) : thread_([this, port, handshake] { run(port, handshake); }) {}
  ~ConnectLoop() {
    done_ = true;
    thread_.join();
  }
  size_t opened() const { return opened_; }

 private:
  // A short pause after each: a loop that connects faster than a slow (sanitized) server accepts
  // would bury the handshakes in the listen backlog.
  void run(uint16_t port, bool handshake) {
    while (!done_) {
      connectOnce(port, handshake);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void connectOnce(uint16_t port, bool handshake) {
    static const std::string kRequest =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // Non-blocking, so that the connect too is bounded: one a full listen backlog holds in the
    // kernel's SYN retries would block for minutes, and the loop's end with it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    if (!connected && errno == EINPROGRESS) {
      pollfd w{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      connected = ::poll(&w, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                  error == 0;
    }
    if (connected && handshake) {
      pollfd p{fd, POLLIN, 0};
      char answer[64] = {};
      if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size()) &&
          ::poll(&p, 1, 2000) == 1 && ::recv(fd, answer, sizeof answer - 1, 0) > 0 &&
          std::string(answer).rfind("HTTP/1.1 101", 0) == 0) {
        ++opened_;
      }
    }
    ::close(fd);
  }

  std::atomic<bool> done_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

class WebsocketServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager->stop();
    manager->cleanup();
  }

  std::string url(const std::string& host = "127.0.0.1") const { return "ws://" + host + ":" + std::to_string(port) + "/"; }

  // A Python client that has finished its opening handshake, and its server-side connection.
  boost::shared_ptr<WebsocketServerConnection> acceptClient(WsPeer& client, const std::string& name, int tickMs = -1) {
    PendingAccept accept(*manager);
    if (!client.startClient(url(), name, tickMs)) return {};
    AcceptResult r = accept.get();
    if (!r.done || r.ec) return {};
    return r.connection;
  }

  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  TempDir dir;
  const unsigned short port = freePort(true);
  boost::shared_ptr<WebsocketServerManager> manager = boost::make_shared<WebsocketServerManager>(port);
};

TEST_F(WebsocketServerTest, AcceptsInConnectionOrderAndCarriesPackets) {
  ASSERT_TRUE(manager->start());
  WsPeer first(dir, "first"), second(dir, "second");
  ASSERT_TRUE(first.startClient(url(), "first"));
  ASSERT_TRUE(first.waitFor("open"));
  ASSERT_TRUE(second.startClient(url(), "second"));
  ASSERT_TRUE(second.waitFor("open"));
  AcceptResult a = PendingAccept(*manager).get();
  AcceptResult b = PendingAccept(*manager).get();
  ASSERT_TRUE(a.done && b.done);
  ASSERT_EQ(a.ec, kSuccess);
  ASSERT_EQ(b.ec, kSuccess);
  EXPECT_EQ(recvOne(*a.connection, 64).bytes, "first");
  EXPECT_EQ(recvOne(*b.connection, 64).bytes, "second");
  const ConnectionStats s = a.connection->getConnectionStats();
  EXPECT_EQ(s.packetsReceived, 1u);
  EXPECT_EQ(s.bytesReceived, 5u);
}

TEST_F(WebsocketServerTest, OurClientOverIpv6Loopback) {
  ASSERT_TRUE(manager->start());
  auto clients = WebsocketClientManager::create();
  ASSERT_TRUE(clients);
  PendingAccept accept(*manager);
  auto client = clients->createConnection(url("[::1]"));
  ASSERT_TRUE(client);
  std::promise<boost::system::error_code> opened;
  auto done = opened.get_future();
  client->asyncConnect([&opened](const boost::system::error_code& ec) { opened.set_value(ec); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), kSuccess);
  AcceptResult a = accept.get();
  ASSERT_TRUE(a.done && a.connection);
  EXPECT_FALSE(sendOne(*client, std::string("\x00\x01\x02", 3)));
  EXPECT_EQ(recvOne(*a.connection, 64).bytes, std::string("\x00\x01\x02", 3));
  EXPECT_FALSE(sendOne(*a.connection, "back"));
  EXPECT_EQ(recvOne(*client, 64).bytes, "back");
  // The server closing with 1000 ends the client's waiting receive.
  PendingRecv waiting(*client, 64);
  a.connection->close();
  EXPECT_EQ(waiting.get().ec, kStopped);
  clients->stop();
}

TEST_F(WebsocketServerTest, StopEndsTheWaitingAcceptAndClosesWithGoingAway) {
  ASSERT_TRUE(manager->start());
  WsPeer first(dir, "first"), second(dir, "second");
  auto a = acceptClient(first, "first");
  auto b = acceptClient(second, "second");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(recvOne(*a, 64).bytes, "first");
  EXPECT_EQ(recvOne(*b, 64).bytes, "second");
  PendingRecv ra(*a, 64), rb(*b, 64);
  PendingAccept waiting(*manager);
  manager->stop();
  const AcceptResult r = waiting.get();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
  EXPECT_FALSE(r.connection);
  EXPECT_EQ(ra.get().ec, kStopped);
  EXPECT_EQ(rb.get().ec, kStopped);
  EXPECT_TRUE(first.waitFor("close 1001"));
  EXPECT_TRUE(second.waitFor("close 1001"));
  // Accepts after the stop end at once.
  const AcceptResult late = PendingAccept(*manager).get();
  EXPECT_EQ(late.ec, kStopped);
}

TEST_F(WebsocketServerTest, PortInUseFailsStartAndTheAcceptEndsOnlyAtStop) {
  ASSERT_TRUE(manager->start());
  auto second = boost::make_shared<WebsocketServerManager>(port);
  EXPECT_FALSE(second->start());
  EXPECT_TRUE(log->waitFor("Cannot listen on specified port "));
  PendingAccept waiting(*second);
  EXPECT_FALSE(waiting.ready());
  second->stop();
  const AcceptResult r = waiting.get();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
  second->cleanup();
  EXPECT_EQ(second.use_count(), 1);
}

TEST_F(WebsocketServerTest, ClientClosingEndsAWaitingReceive) {
  ASSERT_TRUE(manager->start());
  WsPeer client(dir, "client");
  auto a = acceptClient(client, "client");
  ASSERT_TRUE(a);
  EXPECT_EQ(recvOne(*a, 64).bytes, "client");
  a->startInactivityMonitor(60000);
  PendingRecv waiting(*a, 64);
  client.stop();
  EXPECT_EQ(waiting.get().ec, kStopped);
  // Out of the manager, handlers cleared and the timer cancelled: only the test holds it.
  EXPECT_TRUE(waitUntil([&] { return a.use_count() == 1; }));
}

TEST_F(WebsocketServerTest, UnreadBacklogPastTheLimitClosesWithMessageTooBig) {
  ASSERT_TRUE(manager->start());
  WsPeer client(dir, "flooder");
  PendingAccept accept(*manager);
  const size_t size = 65536;
  // The limit is passed by the last message: 1009 is a terminal close, after which the server
  // drops the socket at once, and bytes of the peer still arriving then would reset the
  // connection before the peer has read the close frame.
  ASSERT_TRUE(client.startFlooder(url(), kWebsocketMaxUnreadBytes / size + 1, size));
  const AcceptResult a = accept.get();
  ASSERT_TRUE(a.done && a.connection);
  ASSERT_TRUE(client.waitFor("close 1009", 1, 20000)) << ::testing::PrintToString(client.lines());
  EXPECT_TRUE(log->waitFor("bytes received and not read"));
  EXPECT_EQ(recvOne(*a.connection, size).ec, kStopped);
}

TEST_F(WebsocketServerTest, APeerThatDoesNotReadHoldsTheSenderBackAndTheCloseEndsTheHeldSend) {
  ASSERT_TRUE(manager->start());
  WsPeer client(dir, "sink");
  PendingAccept accept(*manager);
  ASSERT_TRUE(client.startRawClient(url(), "sink"));
  const AcceptResult a = accept.get();
  ASSERT_TRUE(a.done && a.connection);
  // Far more than the socket buffers and the unsent bound hold.
  SendRun run = sendUntilHeld(*a.connection, 65536, 256u * 1024u * 1024u, 1000);
  ASSERT_TRUE(run.held) << run.completed << " bytes reported sent to a peer that reads nothing";
  a.connection->close();
  ASSERT_EQ(run.heldSend.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.heldSend.get());
}

TEST_F(WebsocketServerTest, PingsFromAPeerThatDoesNotReadGoUnansweredPastTheBound) {
  ASSERT_TRUE(manager->start());
  WsPeer client(dir, "pinger");
  PendingAccept accept(*manager);
  const long pings = 100000;  // 12.7 MB of pongs, far more than the socket buffers and the bound
  ASSERT_TRUE(client.startRawClient(url(), "ping", pings));
  const AcceptResult a = accept.get();
  ASSERT_TRUE(a.done && a.connection);
  const long pongs = client.pongs(60000);
  ASSERT_GE(pongs, 0);
  EXPECT_LT(pongs, pings);
  EXPECT_TRUE(log->waitFor("pings are left unanswered"));
  // The connection still carries data once the peer reads again.
  EXPECT_FALSE(sendOne(*a.connection, "after"));
}

TEST(WebsocketServerManagerTest, StopAndCleanupWithoutStartAreHarmless) {
  ScopedConfigurationLocated located;
  auto manager = boost::make_shared<WebsocketServerManager>(1);
  manager->stop();
  manager->cleanup();
  manager->stop();
  EXPECT_EQ(manager.use_count(), 1);
}

// Each manager is started on one thread and stopped on another while connections keep arriving:
// the library's acceptor is only ever used on the loop thread, which the thread checker sees.
TEST(WebsocketServerManagerTest, StartAndStopOnOtherThreadsWhileClientsConnect) {
  ScopedConfigurationLocated located;
  const uint16_t port = freePort(true);
  ConnectLoop clients[] = {ConnectLoop(port, true), ConnectLoop(port, true), ConnectLoop(port, false),
                           ConnectLoop(port, false)};
  const auto opened = [&] { return clients[0].opened() + clients[1].opened(); };
  for (int round = 0; round < 10; ++round) {
    auto manager = boost::make_shared<WebsocketServerManager>(port);
    bool started = false;
    std::thread([&] { started = manager->start(); }).join();
    ASSERT_TRUE(started);
    const size_t before = opened();
    EXPECT_TRUE(waitUntil([&] { return opened() >= before + 4; }));
    std::thread([&] { manager->stop(); }).join();
    manager->stop();
    EXPECT_FALSE(manager->start());
    manager->cleanup();
    EXPECT_EQ(manager.use_count(), 1);
  }
}

// Whichever of the two runs first, once stop() has returned the manager is stopped for good and
// its port is free.
TEST(WebsocketServerManagerTest, AStopRacingTheStartLeavesItStoppedAndThePortFree) {
  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  const uint16_t port = freePort(true);
  for (int round = 0; round < 10; ++round) {
    auto manager = boost::make_shared<WebsocketServerManager>(port);
    std::thread starter([&] { (void)manager->start(); });
    manager->stop();
    starter.join();
    auto probe = boost::make_shared<WebsocketServerManager>(port);
    EXPECT_TRUE(probe->start()) << "round " << round << ": still listening after stop()";
    probe->stop();
    probe->cleanup();
    EXPECT_FALSE(manager->start());
    manager->stop();
    manager->cleanup();
    EXPECT_EQ(manager.use_count(), 1);
  }
}

// The inactivity monitor at 500 ms.
// The monitors run on a manual clock; the peers are real.
class WebsocketInactivityTest : public WebsocketServerTest {
 protected:
  void SetUp() override {
    // The trace shows each message reaching the connection.
    (void)Log::enableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
    manager = boost::make_shared<WebsocketServerManager>(port, configurationSettings(), clock);
    ASSERT_TRUE(manager->start());
  }
  void TearDown() override {
    WebsocketServerTest::TearDown();
    (void)Log::disableEnum(Log::DEFAULT, LogMask::TRACE, __FILE__, __LINE__);
  }

  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(WebsocketInactivityTest, AnIdleConnectionClosesWithinTwoPeriods) {
  WsPeer client(dir, "idle");
  auto a = acceptClient(client, "idle");
  ASSERT_TRUE(a);
  EXPECT_EQ(recvOne(*a, 64).bytes, "idle");
  a->startInactivityMonitor(500);
  PendingRecv waiting(*a, 64);
  // The read before the monitor counts for its first period; the second has none.
  clock->advance(999);
  EXPECT_EQ(clock->waiting(), 1u);
  clock->advance(1);
  EXPECT_EQ(clock->waiting(), 0u);
  const RecvResult r = waiting.get(5000);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
  EXPECT_TRUE(client.waitFor("close 1000"));
}

TEST_F(WebsocketInactivityTest, AConnectionReadEvery200MsStaysOpen) {
  WsPeer client(dir, "ticker");
  auto a = acceptClient(client, "ticker", 20);
  ASSERT_TRUE(a);
  a->startInactivityMonitor(500);
  // 3 s on the clock, a read every 200 ms of it.
  for (int ticks = 0; ticks < 15; ++ticks) {
    const RecvResult r = recvOne(*a, 64, 1000);
    ASSERT_TRUE(r.done);
    ASSERT_EQ(r.ec, kSuccess);
    clock->advance(200);
    ASSERT_EQ(clock->waiting(), 1u) << ticks;
  }
  EXPECT_EQ(client.count("close"), 0u);
}

TEST_F(WebsocketInactivityTest, MessagesNeverReadDoNotKeepItOpen) {
  WsPeer client(dir, "unread");
  auto a = acceptClient(client, "unread", 20);
  ASSERT_TRUE(a);
  a->startInactivityMonitor(500);
  for (size_t period = 1; period <= 2 && clock->waiting() != 0; ++period) {
    // Messages reach the connection in each period, and nobody reads them.
    ASSERT_TRUE(log->waitForCount("WebsocketServerConnection::onMessage", 3 * period));
    clock->advance(500);
  }
  EXPECT_EQ(clock->waiting(), 0u);
  EXPECT_TRUE(client.waitFor("close 1000", 1, 5000));
}

TEST_F(WebsocketInactivityTest, ANegativePeriodNeverCloses) {
  WsPeer client(dir, "off");
  auto a = acceptClient(client, "off");
  ASSERT_TRUE(a);
  a->startInactivityMonitor(500);
  a->startInactivityMonitor(-1);
  EXPECT_EQ(clock->waiting(), 0u);
  clock->advance(5000);
  PendingRecv waiting(*a, 64);
  EXPECT_EQ(waiting.get(1500).done, true);  // the client's name
  PendingRecv idle(*a, 64);
  clock->advance(5000);
  EXPECT_FALSE(idle.get(200).done);
  EXPECT_EQ(client.count("close"), 0u);
}

}  // namespace
}  // namespace test
}  // namespace trelk

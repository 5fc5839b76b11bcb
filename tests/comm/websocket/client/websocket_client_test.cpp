/*
 * Runs the websocket client manager and its connections against WsPeer, a separate server that
 * obeys messages starting with "!", echoes plain ones and records what it saw. A test gets a
 * connection from the manager, connects it, then sends and receives through helpers that wait for
 * the handlers, and checks both the reported code and the server's lines. Receives end with one of
 * a few Trelk codes, while the server's lines show the close code that went over the wire. Share
 * counts are used to check that a finished connection has been let go.
 */
#include "comm/websocket/client/websocket_client_connection.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/websocket/client/websocket_client_manager.h"
#include "comm/websocket/websocket_stats.h"
#include "support/ws_peer.h"
#include "support/ws_test_util.h"
#include "support/capture_log.h"
#include "support/configuration_access.h"
#include "util/trelk_error.h"

namespace trelk {
namespace test {
namespace {

// These are compared as whole codes, so a result must carry the Trelk category as well as the
// right number.
const boost::system::error_code kSuccess(0, TrelkErrorCategoryContainer::category());
const boost::system::error_code kStopped(2, TrelkErrorCategoryContainer::category());
const boost::system::error_code kTooLarge(5, TrelkErrorCategoryContainer::category());
const boost::system::error_code kClosed(7, TrelkErrorCategoryContainer::category());

// Counts every report of one asyncConnect.
struct ConnectReports {
  std::atomic<int> count{0};
  // The start value is not 0, so an object that has had no report cannot pass for a successful
  // connect.
  std::atomic<int> last{-1};
  boost::function<void(const boost::system::error_code&)> callback() {
    // The handler keeps a bare this, so the ConnectReports object must outlive every report that
    // can still come.
    return [this](const boost::system::error_code& ec) {
      // last is stored before count is raised. Tests wait for count > 0 and then read last from
      // their own thread; in the other order they could still see -1.
      last = ec.value();
      ++count;
    };
  }
};

class WebsocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager);
    ASSERT_TRUE(server.startServer());
    url = server.url();
    // Port 0 in the address would mean that the server never told which port it got.
    ASSERT_NE(url, "ws://127.0.0.1:0/");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp has failed, so manager can be null
    // here.
    if (manager) manager->stop();
  }

  // An open connection to the Python server (or to `to`).
  boost::shared_ptr<WebsocketClientConnection> open(const std::string& to = std::string()) {
    auto connection = manager->createConnection(to.empty() ? url : to);
    if (!connection) return connection;
    std::promise<boost::system::error_code> opened;
    auto done = opened.get_future();
    connection->asyncConnect([&opened](const boost::system::error_code& ec) { opened.set_value(ec); });
    // An error code converts to true when it holds an error, so a late or failed open both give an
    // empty pointer, which the tests then assert on.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready || done.get()) return {};
    return connection;
  }

  // Members are built in this order and destroyed in reverse: the configuration is in place before
  // the manager is created and outlives it, and dir exists before server uses it.
  ScopedConfigurationLocated located;
  ScopedCaptureLog log;
  TempDir dir;
  WsPeer server{dir, "server"};
  std::string url;
  boost::shared_ptr<WebsocketClientManager> manager = WebsocketClientManager::create();
};

TEST_F(WebsocketClientTest, MessagesWaitingBeforeAnyReceiveAreReadInOrder) {
  auto connection = open();
  ASSERT_TRUE(connection);
  // sendOne gives back the send's error, so false means that the send succeeded.
  EXPECT_FALSE(sendOne(*connection, "!three"));
  // The server has sent all three before the first receive is asked for, so delivery cannot rely
  // on a receive already waiting.
  ASSERT_TRUE(server.waitFor("sent three"));
  for (const std::string expected : {"1", "22", "333"}) {
    const RecvResult r = recvOne(*connection, 64);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.ec, kSuccess);
    EXPECT_EQ(r.bytes, expected);
  }
}

TEST_F(WebsocketClientTest, TooLargeMessageGivesFiveAndTheNextOneFollows) {
  auto connection = open();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(sendOne(*connection, "!bytes 100"));
  EXPECT_FALSE(sendOne(*connection, "!bytes 5"));
  // The limit is 64 bytes and the first message has 100. It is dropped whole, not cut or left at
  // the head of the queue, so the next receive gets the 5-byte one.
  RecvResult r = recvOne(*connection, 64);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kTooLarge);
  EXPECT_EQ(r.bytes.size(), 0u);
  r = recvOne(*connection, 64);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kSuccess);
  EXPECT_EQ(r.bytes, "bbbbb");
  // The dropped message is not counted.
  EXPECT_EQ(connection->getConnectionStats().packetsReceived, 1u);
}

TEST_F(WebsocketClientTest, TextAndEmptyMessagesArriveLikeBinaryOnes) {
  auto connection = open();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(sendOne(*connection, "!text hello"));
  EXPECT_FALSE(sendOne(*connection, "!empty"));
  RecvResult r = recvOne(*connection, 64);
  EXPECT_EQ(r.ec, kSuccess);
  EXPECT_EQ(r.bytes, "hello");
  r = recvOne(*connection, 64);
  // For an empty message the byte count cannot tell success from a receive that never finished, so
  // done has to be checked.
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kSuccess);
  EXPECT_EQ(r.bytes, "");
}

TEST_F(WebsocketClientTest, StatisticsCountReadMessagesAndEverySend) {
  auto connection = open();
  ASSERT_TRUE(connection);
  const std::string ten = "!bytes 5  ";
  // Padding makes the sizes easy to add up: "!nothing" is 8 characters plus 12 spaces, 20 in all,
  // and with the 10 above bytesSent must be 30.
  const std::string twenty = "!nothing" + std::string(12, ' ');
  ASSERT_EQ(ten.size(), 10u);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_FALSE(sendOne(*connection, ten));
  EXPECT_FALSE(sendOne(*connection, twenty));
  EXPECT_EQ(recvOne(*connection, 64).bytes, "bbbbb");
  const ConnectionStats s = connection->getConnectionStats();
  EXPECT_EQ(s.packetsReceived, 1u);
  EXPECT_EQ(s.bytesReceived, 5u);
  EXPECT_EQ(s.packetsSent, 2u);
  EXPECT_EQ(s.bytesSent, 30u);
}

TEST_F(WebsocketClientTest, SendBeforeTheOpenFailsAndStillCounts) {
  auto connection = manager->createConnection(url);
  ASSERT_TRUE(connection);
  // Set to true beforehand, so the false expected below must come from sendOne: the send failed by
  // reporting an error, not by never finishing.
  bool timedOut = true;
  EXPECT_TRUE(sendOne(*connection, "early", &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(connection->getConnectionStats().packetsSent, 1u);
  // The five characters of "early" are counted although the send failed; the counters follow what
  // was asked for.
  EXPECT_EQ(connection->getConnectionStats().bytesSent, 5u);
  connection->close();
}

TEST_F(WebsocketClientTest, ConnectToAClosedPortReportsSevenOnceAndLeavesTheManager) {
  auto connection = manager->createConnection("ws://127.0.0.1:" + std::to_string(freePort()) + "/");
  ASSERT_TRUE(connection);
  ConnectReports reports;
  connection->asyncConnect(reports.callback());
  ASSERT_TRUE(waitUntil([&] { return reports.count > 0; }));
  EXPECT_EQ(reports.last, 7);
  // Out of the map and its handlers cleared: the test holds the only share.
  ASSERT_TRUE(waitUntil([&] { return connection.use_count() == 1; }));
  // A connect asked again hears on its own, once.
  ConnectReports again;
  connection->asyncConnect(again.callback());
  ASSERT_TRUE(waitUntil([&] { return again.count > 0; }));
  EXPECT_EQ(again.last, 7);
  // The second connect must report to its own handler and not wake the first one again.
  EXPECT_EQ(reports.count, 1);
}

TEST_F(WebsocketClientTest, SecondConnectWhileOneIsPendingIsRefusedAlone) {
  auto connection = manager->createConnection(url);
  ASSERT_TRUE(connection);
  ConnectReports first, second;
  connection->asyncConnect(first.callback());
  // Started without waiting for the first, so the two overlap. The refusal must reach the second
  // handler and leave the first attempt running.
  connection->asyncConnect(second.callback());
  ASSERT_TRUE(waitUntil([&] { return first.count > 0 && second.count > 0; }));
  EXPECT_EQ(first.last, 0);
  EXPECT_EQ(second.last, 7);
  EXPECT_FALSE(sendOne(*connection, "still open"));
  EXPECT_EQ(recvOne(*connection, 64).bytes, "still open");
  // Checked after a full round trip, which gives a stray second report time to show.
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(second.count, 1);
}

TEST_F(WebsocketClientTest, RefusedUrlsGiveNoConnectionAndTheErrorLine) {
  for (const std::string bad : {"wss://127.0.0.1:1/", "not a url"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(manager->createConnection(bad));
    EXPECT_TRUE(log->waitFor("Websocket connection could not be created: "));
    // The line checked above may be left from the previous address; this one ties the error to the
    // current one.
    EXPECT_TRUE(log->waitFor(", address: " + bad));
  }
  manager->stop();
  // Cleared after the stop, so the earlier refusals do not upset the absent check. Once stopped,
  // the manager gives no connection and logs nothing, even for a malformed address.
  log->clear();
  EXPECT_FALSE(manager->createConnection(url));
  EXPECT_FALSE(manager->createConnection("not a url"));
  EXPECT_TRUE(log->absent("could not be created"));
}

TEST_F(WebsocketClientTest, StopClosesOpenConnectionsWithGoingAway) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  // Both receives are waiting before the stop, so it has to complete them, with the stopped code
  // and no bytes.
  PendingRecv ra(*a, 64), rb(*b, 64);
  manager->stop();
  for (PendingRecv* r : {&ra, &rb}) {
    const RecvResult result = r->get();
    ASSERT_TRUE(result.done);
    EXPECT_EQ(result.ec, kStopped);
    EXPECT_EQ(result.bytes.size(), 0u);
  }
  // 1001 is the websocket code for going away; the number before it tells the server's connections
  // apart.
  ASSERT_TRUE(server.waitFor("close 1 1001"));
  ASSERT_TRUE(server.waitFor("close 2 1001"));
  ConnectReports late;
  a->asyncConnect(late.callback());
  ASSERT_TRUE(waitUntil([&] { return late.count > 0; }));
  EXPECT_EQ(late.last, 7);
}

TEST_F(WebsocketClientTest, CloseTwiceSendsOneCloseFrame) {
  auto connection = open();
  ASSERT_TRUE(connection);
  PendingRecv waiting(*connection, 64);
  connection->close();
  connection->close();
  const RecvResult r = waiting.get();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
  ASSERT_TRUE(server.waitFor("close 1 "));
  // The wait above accepts a close with any code; this then demands exactly one with 1000, normal
  // closure, even though close was called twice.
  EXPECT_EQ(server.count("close 1 1000 ok"), 1u);
  EXPECT_TRUE(sendOne(*connection, "after close"));
}

TEST_F(WebsocketClientTest, PeerCloseEndsAWaitingReceiveAndReportsNoMoreConnects) {
  auto connection = manager->createConnection(url);
  ASSERT_TRUE(connection);
  ConnectReports reports;
  connection->asyncConnect(reports.callback());
  ASSERT_TRUE(waitUntil([&] { return reports.count > 0; }));
  EXPECT_EQ(reports.last, 0);
  // The receive is in place before the server is told to close, so the close has to find and end
  // it.
  PendingRecv waiting(*connection, 64);
  EXPECT_FALSE(sendOne(*connection, "!close"));
  const RecvResult r = waiting.get();
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
  ASSERT_TRUE(waitUntil([&] { return connection.use_count() == 1; }));
  // The connect handler was already used for the successful open; the later close must not be
  // reported through it.
  EXPECT_EQ(reports.count, 1);
}

TEST_F(WebsocketClientTest, UnreadBacklogPastTheLimitClosesWithMessageTooBig) {
  auto connection = open();
  ASSERT_TRUE(connection);
  const size_t size = 65536;
  // Eight messages past the limit, 8 * 65536 = 524288 bytes, so the backlog goes over it even when
  // the limit is not a multiple of the message size.
  const size_t count = kWebsocketMaxUnreadBytes / size + 8;
  EXPECT_FALSE(sendOne(*connection, "!flood " + std::to_string(count) + " " + std::to_string(size)));
  // 1009 is the websocket code for a message too big, used here for the whole unread backlog,
  // since each message on its own is small enough.
  ASSERT_TRUE(server.waitFor("close 1 1009", 1, 20000));
  EXPECT_TRUE(log->waitFor("bytes received and not read"));
  // What was waiting is dropped with the connection.
  const RecvResult r = recvOne(*connection, size);
  ASSERT_TRUE(r.done);
  EXPECT_EQ(r.ec, kStopped);
}

TEST_F(WebsocketClientTest, BacklogBelowTheLimitIsKeptWhole) {
  auto connection = open();
  ASSERT_TRUE(connection);
  const size_t size = 65536;
  // Eight messages fewer than fill the limit, which leaves at least 524288 bytes of room.
  const size_t count = kWebsocketMaxUnreadBytes / size - 8;
  EXPECT_FALSE(sendOne(*connection, "!flood " + std::to_string(count) + " " + std::to_string(size)));
  // Nothing is read until the server has sent everything, so the backlog builds up before the loop
  // starts to drain it.
  ASSERT_TRUE(server.waitFor("flooded", 1, 20000));
  for (size_t i = 0; i < count; ++i) {
    const RecvResult r = recvOne(*connection, size);
    ASSERT_EQ(r.ec, kSuccess) << i;
    ASSERT_EQ(r.bytes.size(), size);
  }
  EXPECT_EQ(server.count("close"), 0u);
}

TEST_F(WebsocketClientTest, AServerThatDoesNotReadHoldsTheSenderBackAndTheCloseEndsTheHeldSend) {
  WsPeer sink(dir, "sink");
  ASSERT_TRUE(sink.startRawServer("sink"));
  auto connection = open(sink.url());
  ASSERT_TRUE(connection);
  SendRun run = sendUntilHeld(*connection, 65536, 256u * 1024u * 1024u, 1000);
  // A held send is one that has not completed. If none was held, the message tells how many bytes
  // were wrongly taken as sent.
  ASSERT_TRUE(run.held) << run.completed << " bytes reported sent to a server that reads nothing";
  connection->close();
  // The close must finish the held send, with an error, instead of leaving its handler waiting for
  // ever.
  ASSERT_EQ(run.heldSend.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.heldSend.get());
}

TEST_F(WebsocketClientTest, PingsFromAServerThatDoesNotReadGoUnansweredPastTheBound) {
  WsPeer pinger(dir, "pinger");
  const long pings = 100000;
  ASSERT_TRUE(pinger.startRawServer("ping", pings));
  auto connection = open(pinger.url());
  ASSERT_TRUE(connection);
  const long pongs = pinger.pongs(60000);
  // A negative count means that no answer came from the helper, so it must not pass as fewer pongs
  // than pings.
  ASSERT_GE(pongs, 0);
  EXPECT_LT(pongs, pings);
  EXPECT_TRUE(log->waitFor("pings are left unanswered"));
  // Leaving pings unanswered must not cost the connection: an ordinary send still succeeds.
  EXPECT_FALSE(sendOne(*connection, "after"));
}

// Connections are closed, and the manager stopped, on other threads while the loop delivers their
// messages: the library's handlers are only ever changed on the loop thread, which the thread
// checker sees. Each connection ends once, stopped, and is let go of.
TEST_F(WebsocketClientTest, CloseAndStopOnOtherThreadsWhileMessagesArrive) {
  std::vector<boost::shared_ptr<WebsocketClientConnection>> connections;
  for (int i = 0; i < 4; ++i) {
    connections.push_back(open());
    ASSERT_TRUE(connections.back());
  }
  for (const auto& c : connections) {
    EXPECT_FALSE(sendOne(*c, "!flood 4000 64"));
    // One message read from each connection shows that its flood has begun, so the closes below
    // meet messages on their way.
    ASSERT_EQ(recvOne(*c, 64).ec, kSuccess);
  }
  std::thread closer([&] {
    connections[0]->close();
    connections[1]->close();
  });
  // The stop runs beside the two closes, so connections 0 and 1 may be ended by either thread, and
  // 2 and 3 by the stop alone.
  std::thread stopper([&] { manager->stop(); });
  closer.join();
  stopper.join();
  manager->stop();
  for (const auto& c : connections) {
    EXPECT_TRUE(c->isStopped());
    RecvResult r;
    // Messages that came in before the close may still be handed out, so receives are repeated
    // until one gives an error, which must be the stopped code.
    ASSERT_TRUE(waitUntil([&] {
      r = recvOne(*c, 64);
      return r.ec != kSuccess;
    }));
    EXPECT_EQ(r.ec, kStopped);
    // c refers to the vector's element and adds no share, so a count of 1 means that the manager
    // and the handlers have let go.
    EXPECT_TRUE(waitUntil([&] { return c.use_count() == 1; }));
  }
  // A stop is final: the manager can be neither started again nor asked for new connections.
  EXPECT_FALSE(manager->init());
  EXPECT_FALSE(manager->createConnection(url));
}

TEST(WebsocketClientManagerTest, StopWithoutConnectionsTwiceIsHarmless) {
  ScopedConfigurationLocated located;
  auto manager = WebsocketClientManager::create();
  ASSERT_TRUE(manager);
  manager->stop();
  manager->stop();
  manager->cleanup();
  // After the stops and the cleanup nothing inside may still hold the manager, or it would never
  // be destroyed.
  EXPECT_EQ(manager.use_count(), 1);
}

}  // namespace
}  // namespace test
}  // namespace trelk

/*
 * Runs WSChannelClient against an in-memory websocket connection, with no sockets involved. A test
 * hands the connection to the channel, which starts a receive in the fake. The test completes that
 * receive with bytes or an error, the completion runs on the pool thread, the channel passes the
 * bytes to the recording factory, and the message made from them reaches the probe actor on the
 * automata list. Because these hops cross threads, tests wait for a condition before they read
 * results of a receive, while calls that must act at once are checked straight after they return.
 */
#include "framework/net/ws_channel_client.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "support/channel_fakes.h"
#include "framework/automata_list.h"
#include "support/test_actors.h"
#include "support/capture_log.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {
namespace {

const AutomataId kActor('w', 1, 0);

// An in-memory connection: sends are recorded, receives wait until the test delivers a message
// or a failure, and every completion is posted to a pool, never run inside the starting call.
class FakeConnection : public WebsocketConnection {
 public:
  // Keeps a reference to the service, so the pool must outlive the connection.
  explicit FakeConnection(boost::asio::io_service& io) : io_(io) {}

  void close() override {}
  void asyncSendPacket(const unsigned char* data, size_t length,
                       boost::function<void(const boost::system::error_code&)> callback) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The bytes are copied before the call returns, so sends() can be read right after a send
      // without waiting for its completion.
      sends_.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    boost::asio::post(io_, [callback] { callback(boost::system::error_code()); });
  }
  void asyncRecvPacket(unsigned char* buffer, size_t size,
                       boost::function<void(const boost::system::error_code&, size_t)> callback) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts starts and never goes down, so a test can tell a new receive from one that was
    // already waiting. There is a single slot: starting another receive while one waits would
    // replace the first.
    ++receivesStarted_;
    pending_ = Pending{buffer, size, std::move(callback)};
  }

  // Completes the pending receive with `bytes`, or with `ec` when it is set.
  bool complete(const std::string& bytes, boost::system::error_code ec = {}) {
    // The slot is taken and emptied under the lock before the callback is posted, because the
    // callback may start the next receive, which fills the same slot. With nothing waiting the
    // call returns false and the bytes are not kept for later.
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending_.callback) return false;
      p = std::move(pending_);
      pending_ = Pending{};
    }
    if (!ec) std::memcpy(p.buffer, bytes.data(), std::min(bytes.size(), p.size));
    const size_t n = ec ? 0 : bytes.size();
    boost::asio::post(io_, [p, ec, n] { p.callback(ec, n); });
    return true;
  }
  bool hasPendingReceive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(pending_.callback);
  }
  // Zero when no receive is waiting, since completing one resets the slot.
  size_t pendingSize() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size;
  }
  int receivesStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivesStarted_;
  }
  std::vector<std::string> sends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
  }

 private:
  // The buffer belongs to whoever started the receive and has to stay valid until complete() has
  // written to it.
  struct Pending {
    unsigned char* buffer = nullptr;
    size_t size = 0;
    boost::function<void(const boost::system::error_code&, size_t)> callback;
  };
  boost::asio::io_service& io_;
  mutable std::mutex mutex_;
  Pending pending_;
  int receivesStarted_ = 0;
  std::vector<std::string> sends_;
};

class WsChannelClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(list->insertAutomata(actor));
    ASSERT_TRUE(list->start());
    // Turns received bytes into a message numbered by their length, so the actor's list of numbers
    // shows which receives arrived and in what order: "one" becomes 3.
    factory->make = [](const std::string& bytes) {
      return boost::make_shared<NumberedMessage>(kActor, static_cast<int>(bytes.size()));
    };
    int err = -1;
    ASSERT_TRUE(channel->initialise(err));
    EXPECT_EQ(err, 0);
  }
  void TearDown() override {
    // The channel stops first, so that the error delivered next does not lead to another receive.
    // The pool that runs the error callback is stopped after it has been posted, and the list
    // last.
    channel->stop();
    // Ends a receive still waiting in the fake, so the loop lets go of the channel.
    (void)connection->complete("", trelkError(TrelkErrc::kConnectionClosed));
    pool->stop();
    list->stop();
    list->join();
  }

  // Members are destroyed in reverse order: the connection goes before the pool it refers to, and
  // the channel before the list and factory it was created with.
  ScopedCaptureLog log;
  std::shared_ptr<TrelkIoService> pool = TrelkIoService::createStarted("ws-channel-test", 1);
  boost::shared_ptr<AutomataList> list = AutomataList::create("ws-channel-test", 1);
  boost::shared_ptr<ProbeAutomata> actor = probe(kActor);
  boost::shared_ptr<RecordingFactory> factory = boost::make_shared<RecordingFactory>();
  boost::shared_ptr<WSChannelClient> channel = WSChannelClient::create(list, factory);
  boost::shared_ptr<FakeConnection> connection = boost::make_shared<FakeConnection>(*pool);
};

TEST_F(WsChannelClientTest, MessagesReachTheFactoryWithTheConnectionAndTheChannel) {
  channel->startReceiveMessages(connection);
  // The last message is exactly as long as the receive buffer, the largest that fits in one
  // receive.
  const std::vector<std::string> messages = {"one", "second", std::string(WSChannelClient::RECEIVE_BUFFER_SIZE, 'x')};
  for (const std::string& m : messages) {
    // complete() fails when no receive is waiting, so each round waits until the channel has asked
    // for the next message.
    ASSERT_TRUE(waitUntil([&] { return connection->hasPendingReceive(); }));
    EXPECT_EQ(connection->pendingSize(), WSChannelClient::RECEIVE_BUFFER_SIZE);
    ASSERT_TRUE(connection->complete(m));
  }
  ASSERT_TRUE(waitUntil([&] { return actor->seen().size() == messages.size(); }));
  const auto calls = factory->calls();
  ASSERT_EQ(calls.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(calls[i].bytes, messages[i]);
    EXPECT_EQ(calls[i].from.websocketConnection(), boost::static_pointer_cast<WebsocketConnection>(connection));
    EXPECT_EQ(calls[i].from.channel(), boost::static_pointer_cast<NetworkChannel>(channel));
  }
  EXPECT_EQ(actor->seen(), (std::vector<int>{3, 6, 65536}));
  // A second start for the same connection adds no second receive.
  ASSERT_TRUE(waitUntil([&] { return connection->hasPendingReceive(); }));
  const int started = connection->receivesStarted();
  channel->recvMessage(connection);
  EXPECT_EQ(connection->receivesStarted(), started);
}

TEST_F(WsChannelClientTest, SendMessageMakesOneSendWithTheBytes) {
  // The length is given because the bytes contain a zero, at which a plain C string would end.
  const std::string bytes("\x01\x00\x02", 3);
  channel->sendMessage(trelk::Endpoint(connection, channel), boost::make_shared<BytesMessage>(bytes));
  EXPECT_EQ(connection->sends(), std::vector<std::string>{bytes});
}

TEST_F(WsChannelClientTest, NothingIsSentWithoutAConnectionOrBytes) {
  auto gone = boost::make_shared<FakeConnection>(*pool);
  const trelk::Endpoint expired(boost::weak_ptr<WebsocketConnection>(gone), channel);
  // Drops the last owner, so the endpoint's weak pointer can no longer be locked when the message
  // is sent.
  gone.reset();
  channel->sendMessage(expired, boost::make_shared<BytesMessage>("lost"));
  const trelk::Endpoint live(connection, channel);
  channel->sendMessage(live, boost::make_shared<BytesMessage>("abc", -1));
  channel->sendMessage(live, boost::make_shared<PlainMessage>());
  EXPECT_TRUE(connection->sends().empty());
  // One log entry is awaited for each of the three sends above: the expired connection, the
  // message built with -1 and the plain message.
  EXPECT_TRUE(log->waitForCount("Websocket channel", 3));
}

TEST_F(WsChannelClientTest, AReceiveErrorEndsTheLoop) {
  channel->recvMessage(connection);
  ASSERT_TRUE(waitUntil([&] { return connection->hasPendingReceive(); }));
  ASSERT_TRUE(connection->complete("", trelkError(TrelkErrc::kConnectionClosed)));
  // The loop is over once the channel lets go of its share of the connection's callback.
  ASSERT_TRUE(waitUntil([&] { return channel.use_count() == 1; }));
  EXPECT_EQ(connection->receivesStarted(), 1);
  EXPECT_FALSE(connection->hasPendingReceive());
  EXPECT_EQ(factory->count(), 0u);
  // The connection can be read again afterwards.
  channel->recvMessage(connection);
  // The count goes from 1 to 2 without a wait, because recvMessage starts the receive before it
  // returns. TearDown ends this one.
  EXPECT_EQ(connection->receivesStarted(), 2);
}

TEST_F(WsChannelClientTest, AfterCloseNeitherReadsNorSends) {
  // The connection itself stays alive and usable, so it is the closed channel that must refuse
  // both calls.
  channel->close();
  channel->recvMessage(connection);
  channel->sendMessage(trelk::Endpoint(connection, channel), boost::make_shared<BytesMessage>("late"));
  EXPECT_EQ(connection->receivesStarted(), 0);
  EXPECT_TRUE(connection->sends().empty());
}

}  // namespace
}  // namespace test
}  // namespace trelk

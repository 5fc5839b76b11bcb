/*
 * Runs a UDPChannel against a real UDP socket on loopback. A datagram from the peer goes to the
 * factory, and the message made from it travels through the automata list to the probe actor; the
 * other way, sendMessage puts a message's serialised bytes on the wire for the peer. The fixture
 * starts the list before the channel and stops them in the opposite order. The tests outside the
 * fixture cover the channel's lifetime: release right after a stop, a failing initialise in a
 * child process, and shutdown through an Application.
 */
#include "framework/net/udp_channel.h"
#include "framework/net/udp_socket.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/channel_fakes.h"
#include "framework/application.h"
#include "framework/automata_list.h"
#include "support/test_actors.h"
#include "support/capture_log.h"
#include "util/trelk_io_cache.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {
namespace {

using boost::asio::ip::udp;
using std::chrono::milliseconds;

const AutomataId kActor('u', 1, 0);

class UdpChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(list->insertAutomata(actor));
    ASSERT_TRUE(list->start());
    // The message number is the datagram's length, so "hello" reaches the actor as 5 and "kept!!"
    // as 6. The bytes "drop" give an empty result.
    factory->make = [](const std::string& bytes) -> boost::shared_ptr<Message> {
      if (bytes == "drop") return nullptr;
      return boost::make_shared<NumberedMessage>(kActor, static_cast<int>(bytes.size()));
    };
    // Starts at -1, so the check for 0 shows that initialise wrote the code.
    int err = -1;
    ASSERT_TRUE(channel->initialise(err));
    EXPECT_EQ(err, 0);
    channel->run();
    boost::system::error_code ec;
    peer->open_ipv4(ec);
    ASSERT_FALSE(ec);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    peer->bind_port(0, ec);
    ASSERT_FALSE(ec);
  }
  void TearDown() override {
    // The channel goes first, so that it no longer feeds messages into a list that is shutting
    // down.
    channel->stop();
    channel->close();
    list->stop();
    list->join();
  }

  // Only the port comes from the local endpoint: a socket bound to all interfaces reports a
  // wildcard address, which does not name the loopback sender or target the tests compare with.
  udp::endpoint channelAddress() const {
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), channel->localEndpoint().port());
  }
  udp::endpoint peerAddress() const {
    boost::system::error_code ec;
    return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer->local_endpoint(ec).port());
  }
  void sendFromPeer(const std::string& bytes) {
    std::promise<boost::system::error_code> sent;
    peer->async_send_to(boost::asio::buffer(bytes), channelAddress(),
                        [&sent](const boost::system::error_code& ec, size_t) { sent.set_value(ec); });
    auto f = sent.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    ASSERT_FALSE(f.get());
  }
  // The next datagram the peer receives within `ms`; false when none came.
  bool receiveAtPeer(std::string& out, int ms) {
    // The handler shares the buffer, the sender and the promise, so they exist for as long as the
    // operation may write to them.
    auto buf = std::make_shared<std::array<char, 2048>>();
    auto from = std::make_shared<udp::endpoint>();
    auto done = std::make_shared<std::promise<std::pair<boost::system::error_code, size_t>>>();
    peer->async_receive_from(boost::asio::buffer(*buf), *from, [buf, from, done](const boost::system::error_code& ec, size_t n) {
      done->set_value({ec, n});
    });
    auto f = done->get_future();
    if (f.wait_for(milliseconds(ms)) != std::future_status::ready) {
      boost::system::error_code ignored;
      peer->cancel(ignored);
      // Waits for the cancelled receive to complete, so that it cannot take a datagram meant for
      // the next call.
      f.wait();
      return false;
    }
    const auto result = f.get();
    if (result.first) return false;
    out.assign(buf->data(), result.second);
    return true;
  }

  // Members are built in this order and destroyed in reverse. The log therefore captures from
  // before the channel exists until after it is gone, and the list and factory are ready when the
  // channel is created from them.
  ScopedCaptureLog log;
  std::shared_ptr<TrelkIoService> pool = TrelkIoService::createStarted("udp-channel-test", 1);
  boost::shared_ptr<AutomataList> list = AutomataList::create("udp-channel-test", 1);
  boost::shared_ptr<ProbeAutomata> actor = probe(kActor);
  boost::shared_ptr<RecordingFactory> factory = boost::make_shared<RecordingFactory>();
  boost::shared_ptr<UDPChannel> channel = UDPChannel::create(list, factory);
  std::shared_ptr<trelk::udp::socket> peer = std::make_shared<trelk::udp::socket>(pool);
};

TEST_F(UdpChannelTest, DatagramReachesTheFactoryWithItsSenderAndTheActor) {
  sendFromPeer("hello");
  // The actor is the last stop on the path, so once it has the message the factory's record is
  // complete.
  ASSERT_TRUE(waitUntil([&] { return actor->seen().size() == 1; }));
  const auto calls = factory->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bytes, "hello");
  EXPECT_EQ(calls[0].from.toString(), "127.0.0.1:" + std::to_string(peerAddress().port()));
  EXPECT_EQ(calls[0].from.endpointUdp(), peerAddress());
  EXPECT_EQ(calls[0].from.channel(), boost::static_pointer_cast<NetworkChannel>(channel));
  EXPECT_EQ(actor->seen(), std::vector<int>{5});
}

TEST_F(UdpChannelTest, EmptyFactoryResultIsDroppedAndReceivingGoesOn) {
  sendFromPeer("drop");
  // The second datagram is sent only after the first was refused, so its arrival shows that a
  // receive was started again after the drop.
  ASSERT_TRUE(waitUntil([&] { return factory->count() == 1; }));
  sendFromPeer("kept!!");
  ASSERT_TRUE(waitUntil([&] { return actor->seen().size() == 1; }));
  EXPECT_EQ(factory->count(), 2u);
  EXPECT_EQ(actor->seen(), std::vector<int>{6});
}

TEST_F(UdpChannelTest, SendMessageDeliversExactlyTheSerialisedBytes) {
  // The explicit length of 11 (three bytes plus the eight of " payload") is needed because the
  // text starts with a zero byte, where a plain C string would end.
  const std::string bytes("\x00\x01\xff payload", 11);
  channel->sendMessage(trelk::Endpoint(peerAddress()), boost::make_shared<BytesMessage>(bytes));
  std::string got;
  ASSERT_TRUE(receiveAtPeer(got, 2000));
  EXPECT_EQ(got, bytes);
}

TEST_F(UdpChannelTest, MessagesWithoutBytesSendNothingAndLogAnError) {
  struct Case {
    const char* name;
    boost::shared_ptr<Message> message;
  };
  const Case cases[] = {
      {"size -1", boost::make_shared<BytesMessage>("abc", -1)},
      {"size 0", boost::make_shared<BytesMessage>("", 0)},
      {"not serialisable", boost::make_shared<PlainMessage>()},
      {"null", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this an error logged for an earlier case would satisfy the check for the current
    // one.
    log->clear();
    channel->sendMessage(trelk::Endpoint(peerAddress()), c.message);
    std::string got;
    EXPECT_FALSE(receiveAtPeer(got, 200)) << "sent " << got.size() << " bytes";
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& line : log->lines())
        if (line.level == LogMask::ERR && line.text.find("UDP channel") != std::string::npos) return true;
      return false;
    }));
  }
}

TEST_F(UdpChannelTest, StoppedChannelSendsNothing) {
  // TearDown stops the channel again, so a second stop must do no harm.
  channel->stop();
  channel->sendMessage(trelk::Endpoint(peerAddress()), boost::make_shared<BytesMessage>("late"));
  std::string got;
  EXPECT_FALSE(receiveAtPeer(got, 200));
}

TEST_F(UdpChannelTest, TrafficBothWaysIsTraced) {
  Log::enableString("default.trace", __FILE__, __LINE__);
  // Both directions are written from the channel's side: its own port comes first and the arrow
  // gives the direction.
  const std::string local = ", :" + std::to_string(channel->localEndpoint().port());
  const std::string peerText = "127.0.0.1:" + std::to_string(peerAddress().port());
  sendFromPeer("in");
  EXPECT_TRUE(log->waitFor(local + " <--- " + peerText));
  channel->sendMessage(trelk::Endpoint(peerAddress()), boost::make_shared<BytesMessage>("out"));
  EXPECT_TRUE(log->waitFor(local + " ---> " + peerText));
}

// Whoever drops the last share, the channel and its pool are freed there, never on the pool's
// worker (which cannot join itself).
TEST(UdpChannel, DroppedRightAfterStopIsFreedByItsOwner) {
  // Whether the aborted receive is still completing when the share is dropped depends on timing,
  // so one round could miss the overlap.
  for (int i = 0; i < 20; ++i) {
    auto channel = UDPChannel::create(AutomataList::create("udp-drop", 1), boost::make_shared<RecordingFactory>());
    int err = -1;
    ASSERT_TRUE(channel->initialise(err));
    channel->run();
    channel->stop();  // the aborted receive completes on the worker meanwhile
    // Observes the channel without keeping it alive. If it has not expired right after the reset,
    // something else still holds a share.
    const boost::weak_ptr<UDPChannel> weak = channel;
    channel.reset();
    EXPECT_TRUE(weak.expired());
  }
}

TEST(UdpChannel, InitialiseFailsWithACodeWhenNoDescriptorIsLeft) {
  // The descriptor limit applies to the whole process, so it is lowered in a child to keep the
  // other tests unaffected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto list = AutomataList::create("rlimit", 1);
    auto channel = UDPChannel::create(list, boost::make_shared<RecordingFactory>());
    // The channel's worker must be up first: once no descriptor is left, the sanitizers' own
    // checks on a starting thread or a new kind of log entry fail too.
    const bool workerUp = waitUntil([] {
      for (const Json::Value& pool : TrelkIoCache_DumpCacheAsJson())
        if (pool["name"].asString() == UDPChannel::IO_SERVICE_NAME && pool["running_threads"].asUInt() == 1) return true;
      return false;
    });
    // The exit code tells the parent what happened: 4 for no worker, 3 for a limit that could not
    // be set, 1 for a wrong initialise result, 0 for the expected failure. _exit skips the exit
    // handlers and static destructors inherited from the parent.
    if (!workerUp) _exit(4);
    TLOG_ERROR << "child runs out of descriptors";  // the failure's log entry then takes a known path
    rlimit none{0, 0};
    getrlimit(RLIMIT_NOFILE, &none);
    // Descriptors already open keep working under a soft limit of 0; only new ones are refused.
    none.rlim_cur = 0;
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(3);
    int err = 0;
    const bool ok = channel->initialise(err);
    _exit(!ok && err != 0 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // WNOHANG makes waitpid return 0 while the child runs, so a hanging child cannot block the test
  // past the deadline.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(5));
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "child did not end";
  }
  // A child ended by a signal has no exit status, so this must hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ChannelApplication : public Application {
 public:
  ChannelApplication() : Application("udp-channel-app", 1, nullptr) {}
  // Stops while the derived part still exists; after this body the channel member is destroyed and
  // virtual calls no longer reach this class.
  ~ChannelApplication() override { stop(true); }
  boost::shared_ptr<UDPChannel> channel;

 protected:
  bool initChannels(int& err) override {
    channel = UDPChannel::create(getAutomataList(), boost::make_shared<RecordingFactory>());
    addChannel(channel);
    setNetworkChannel(channel);
    return channel->initialise(err);
  }
};

TEST(UdpChannel, ApplicationStopWithAReceivePendingEndsSoonAndFreesTheChannel) {
  auto app = std::make_unique<ChannelApplication>();
  int err = -1;
  ASSERT_TRUE(app->initialise(err));
  ASSERT_TRUE(app->run());
  const boost::weak_ptr<UDPChannel> weak = app->channel;
  EXPECT_NE(app->channel->localEndpoint().port(), 0);
  const auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { app->stop(false); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The test's own share must go too, or the weak pointer could not expire with the application.
  app->channel.reset();
  app.reset();
  EXPECT_TRUE(weak.expired()) << "a pending operation still holds the channel";
}

}  // namespace
}  // namespace test
}  // namespace trelk

// comm/framing/transceiver_udp.cpp, packet_framing.cpp, framing_keep_alive.cpp and
// comm/streaming/ on one connection's executor: the carrier's receive completions, the framing's
// dispatch, the keep-alive's heartbeats, the streams' timers and their callbacks never run at once,
// and all of them run on the one thread of the connection's event loop. A blocking call made on that
// thread fails at once instead of waiting for itself.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comm/framing/packet_framing.h"
#include "comm/framing/transceiver_udp.h"
#include "comm/packet/packet.h"
#include "comm/streaming/streamc.h"
#include "support/log_levels.h"
#include "support/framing_peers.h"
#include "support/shared_io_drain.h"
#include "support/stream_rig.h"
#include "util/trelk_event_loops.h"
#include "util/buffer.h"

namespace trelk {
namespace {

using test::Result;
using test::waitUntil;

// Counts the threads inside one connection's handlers: more than one at a time is an overlap.
// Nested scopes on one thread count once.
class Inside {
 public:
  class Scope {
   public:
    explicit Scope(Inside& inside) : inside_(inside) {
      if (depth()[&inside_]++ == 0 && inside_.threads_.fetch_add(1) != 0) ++inside_.overlaps_;
      std::lock_guard<std::mutex> lock(inside_.mutex_);
      inside_.seen_.insert(std::this_thread::get_id());
    }
    ~Scope() {
      if (--depth()[&inside_] == 0) inside_.threads_.fetch_sub(1);
    }

   private:
    static std::map<const Inside*, int>& depth() {
      thread_local std::map<const Inside*, int> d;
      return d;
    }
    Inside& inside_;
  };
  int overlaps() const { return overlaps_; }
  // The threads any handler ran on.
  std::set<std::thread::id> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::thread::id> seen_;
  std::atomic<int> threads_{0};
  std::atomic<int> overlaps_{0};
};

// What the carrier of one side saw; shared with its pending completions, which may outlive the test.
struct Counts {
  Inside inside;
  std::atomic<int> receipts{0};
  std::atomic<int> controlSends{0};
  std::atomic<int> handlerSends{0};
};

// A UDP carrier that marks its receive completions, and the sends made off the test's thread
// (the keep-alive's, the streams' timers' and the acknowledgements of received data), as inside
// the connection.
class CountingTransceiver : public Transceiver {
 public:
  CountingTransceiver(std::shared_ptr<TransceiverUDP> inner, std::shared_ptr<Counts> counts, std::thread::id testThread)
      : Transceiver(inner->name(), inner->isTagSupported()), inner_(std::move(inner)), counts_(std::move(counts)),
        testThread_(testThread) {}

  FramingCodes::connect_t connType() const override { return inner_->connType(); }
  bool isOpenConn() const override { return inner_->isOpenConn(); }
  bool isClosedConn() const override { return inner_->isClosedConn(); }
  int keepAliveInterval() const override { return inner_->keepAliveInterval(); }
  int keepAliveTimeOut() const override { return inner_->keepAliveTimeOut(); }
  int trSendPacket(std::shared_ptr<Packet> packet) override {
    if (std::this_thread::get_id() == testThread_) return inner_->trSendPacket(std::move(packet));
    const Inside::Scope scope(counts_->inside);
    if (packet && packet->tag() == PacketFraming::kControlTag) ++counts_->controlSends;
    ++counts_->handlerSends;
    return inner_->trSendPacket(std::move(packet));
  }
  FramingCodes::result_t canSendPacket() override { return inner_->canSendPacket(); }
  void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) override {
    std::shared_ptr<Counts> counts = counts_;
    inner_->asyncRecvPacket(buffer, size, [counts, handler](const boost::system::error_code& e, size_t n) {
      const Inside::Scope scope(counts->inside);
      ++counts->receipts;
      handler(e, n);
    });
  }
  size_t tryRecvPacket(uint8_t* buffer, size_t size) override { return inner_->tryRecvPacket(buffer, size); }
  void asyncConnect(ConnectHandler handler) override { inner_->asyncConnect(std::move(handler)); }
  void setExecutor(const SerialExecutor& executor) override { inner_->setExecutor(executor); }
  void trClose() override { inner_->trClose(); }

 private:
  const std::shared_ptr<TransceiverUDP> inner_;
  const std::shared_ptr<Counts> counts_;
  const std::thread::id testThread_;
};

class ConnectionExecutor : public ::testing::Test {
 protected:
  void SetUp() override {
    test::ConfigurationAccess::markLocated();
    test::ConfigurationAccess::resetToDefaults();
    test::logOnly(LogMask::FATAL | LogMask::ERR);
  }
  void TearDown() override { test::ConfigurationAccess::resetToDefaults(); }
  test::ScopedCaptureLog capture_;
};

TEST_F(ConnectionExecutor, HandlersOfOneConnectionRunOneAtATimeOnTheThreadOfItsLoop) {
  // Heartbeats every 10 ms: the pauses between the bursts below leave them something to send.
  ConnectionSettings settings = configurationSettings()();
  settings.keepAliveIntervalMs = 10;
  settings.keepAliveTimeOutMs = 60000;
  const ConnectionSettingsSource source = [settings] { return settings; };
  const std::thread::id testThread = std::this_thread::get_id();

  test::LossyUdpProxy proxy(5);
  proxy.setCapture(false);
  using Endpoint = boost::asio::ip::udp::endpoint;
  auto clientUdp = TransceiverUDP::create("(client)", true,
                                          Endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy.clientSide().port()),
                                          source);
  auto deviceUdp = TransceiverUDP::create("(device)", true, proxy.serverSide(), source);
  proxy.start(clientUdp->localEndpoint(), deviceUdp->localEndpoint());
  auto clientCounts = std::make_shared<Counts>();
  auto deviceCounts = std::make_shared<Counts>();
  auto clientTr = Transceiver::owned(std::make_shared<CountingTransceiver>(clientUdp, clientCounts, testThread));
  auto deviceTr = Transceiver::owned(std::make_shared<CountingTransceiver>(deviceUdp, deviceCounts, testThread));
  std::shared_ptr<PacketFraming> client =
      PacketFraming::create("(client)", true, test::mirroredCrypto(true), clientTr, nullptr, nullptr);
  std::shared_ptr<PacketFraming> device =
      PacketFraming::create("(device)", false, test::mirroredCrypto(false), deviceTr, nullptr, nullptr);
  ASSERT_TRUE(waitUntil([&] { return client->isUnique() && device->isUnique(); }, 5000));

  std::shared_ptr<FramingStreamConfig> config = test::defaultStreamConfig();
  std::shared_ptr<StreamC> peer = test::StreamCAccess::passive(device, 0x1001, *config);
  std::shared_ptr<StreamingInterface> local = client->getStreamManager()->open(client, config, 8000);
  ASSERT_TRUE(local);
  ASSERT_TRUE(waitUntil([&] { return peer->isOpen(); }, 5000));

  // The device reads on and on in its callbacks; the client writes bursts, pausing in between.
  constexpr size_t kBurst = 256 * 1024;
  constexpr int kBursts = 8;
  struct Reader : std::enable_shared_from_this<Reader> {
    Reader(std::shared_ptr<StreamingInterface> s, std::shared_ptr<Counts> c) : stream(std::move(s)), counts(std::move(c)) {}
    void next() {
      auto self = shared_from_this();
      stream->asyncReadSome(buffer.data(), buffer.size(), [self](const boost::system::error_code& e, size_t n) {
        const Inside::Scope scope(self->counts->inside);
        self->got += n;
        if (e || self->got >= kBurst * kBursts) {
          self->done.set(self->got);
          return;
        }
        self->next();
      });
    }
    std::shared_ptr<StreamingInterface> stream;
    std::shared_ptr<Counts> counts;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536);
    size_t got = 0;
    Result<size_t> done;
  };
  auto reader = std::make_shared<Reader>(peer, deviceCounts);
  reader->next();
  const std::vector<uint8_t> data = test::patternBytes(kBurst, 9);
  for (int burst = 0; burst < kBursts; ++burst) {
    Result<size_t> written;
    local->asyncWriteAll(data.data(), data.size(), [&](const boost::system::error_code& e, size_t n) {
      const Inside::Scope scope(clientCounts->inside);
      written.set(e ? 0 : n);
    });
    ASSERT_TRUE(written.wait(20000));
    ASSERT_EQ(written.get(), kBurst);
    const int heartbeats = clientCounts->controlSends + deviceCounts->controlSends;
    // Quiet until a heartbeat on either side had nothing else to ride on (bounded).
    EXPECT_TRUE(
        waitUntil([&] { return clientCounts->controlSends + deviceCounts->controlSends > heartbeats; }, 5000));
  }
  ASSERT_TRUE(reader->done.wait(20000));
  EXPECT_EQ(reader->done.get(), kBurst * kBursts);

  EXPECT_EQ(clientCounts->inside.overlaps(), 0);
  EXPECT_EQ(deviceCounts->inside.overlaps(), 0);
  // Receipts, dispatch, acknowledgements, heartbeats and callbacks: one thread per side, its loop's.
  const auto loopThread = [](PacketFraming& framing) {
    Result<std::thread::id> id;
    boost::asio::post(framing.executor(), [&id] { id.set(std::this_thread::get_id()); });
    EXPECT_TRUE(id.wait(5000));
    return id.get();
  };
  EXPECT_EQ(clientCounts->inside.seen(), std::set<std::thread::id>{loopThread(*client)});
  EXPECT_EQ(deviceCounts->inside.seen(), std::set<std::thread::id>{loopThread(*device)});
  // Every kind of handler ran: receipts on both sides, keep-alives, the streams' own sends.
  EXPECT_GT(clientCounts->receipts, 0);
  EXPECT_GT(deviceCounts->receipts, 0);
  EXPECT_GT(clientCounts->controlSends + deviceCounts->controlSends, 0);
  EXPECT_GT(clientCounts->handlerSends, 0);
  EXPECT_GT(deviceCounts->handlerSends, 0);

  local->release();
  peer->release();
  std::weak_ptr<StreamingInterface> gone = local;
  std::weak_ptr<StreamC> peerGone = peer;
  local.reset();
  peer.reset();
  reader.reset();
  client.reset();
  device.reset();
  EXPECT_TRUE(waitUntil([&] { return gone.expired() && peerGone.expired(); }, 5000));
}

// A handler that blocks on its own connection would wait for the thread it holds: such calls fail
// at once with INV_OP there; a look without a wait still works, and the same exchange from another
// thread still waits out its time.
TEST_F(ConnectionExecutor, BlockingCallsOnTheConnectionsOwnLoopFailAtOnce) {
  test::FramingPeers peers;
  ASSERT_TRUE(peers.waitChosen(5000));
  struct Outcome {
    Framing::result_t exchange = Framing::SUCCESS;
    Framing::result_t receive = Framing::SUCCESS;
    Framing::result_t status = Framing::SUCCESS;
    Framing::result_t look = Framing::SUCCESS;
  };
  Result<bool> done;
  Outcome outcome;
  PacketFraming& client = *peers.client;
  boost::asio::post(client.executor(), [&] {
    uint8_t bytes[64] = {1, 2, 3, 4};
    size_t received = 0;
    // Long waits: a call that waited would outlast the test's bound below.
    outcome.exchange = client.sendRecv(bytes, sizeof(bytes), 4, received, 60000, 20000);
    IBuffer in(bytes, sizeof(bytes));
    uint16_t tag = 0;
    outcome.receive = client.recv(in, tag, 60000, nullptr);
    outcome.status = client.getReceiveStatus(60000);
    outcome.look = client.recv(in, tag, 0, nullptr);
    done.set(true);
  });
  ASSERT_TRUE(done.wait(10000));
  EXPECT_EQ(outcome.exchange, Framing::INV_OP);
  EXPECT_EQ(outcome.receive, Framing::INV_OP);
  EXPECT_EQ(outcome.status, Framing::INV_OP);
  EXPECT_EQ(outcome.look, Framing::NONE_AVAIL);
  EXPECT_TRUE(capture_->waitFor("would block the connection's own event loop", 5000));
  EXPECT_FALSE(client.onOwnLoop());
}

// The first connection makes the set of loops with the count its settings name.
TEST_F(ConnectionExecutor, FirstConnectionMakesAsManyLoopsAsItsSettingsName) {
  TrelkIoServiceSingleton::cleanup();
  ConnectionSettings settings = configurationSettings()();
  settings.connectionEventLoops = 3;
  {
    auto udp = TransceiverUDP::create(
        "(udp)", true, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 9), fixedSettings(settings));
    std::shared_ptr<PacketFraming> framing = PacketFraming::create("(client)", true, test::mirroredCrypto(true), udp,
                                                                   nullptr, nullptr, realClock(), fixedSettings(settings));
    EXPECT_EQ(TrelkEventLoops::size(), 3u);
  }
  ASSERT_TRUE(test::drainSharedIo());
  TrelkIoServiceSingleton::cleanup();
}

}  // namespace
}  // namespace trelk

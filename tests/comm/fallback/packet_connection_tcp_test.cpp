#include "comm/fallback/packet_connection_tcp.h"

#include <chrono>
#include <future>
#include <thread>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "util/trelk_error.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace {

using tcp = boost::asio::ip::tcp;
typedef std::vector<uint8_t> Bytes;

// n bytes with the packet header's length field and a counting body.
Bytes packetOf(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return b;
}

struct Received {
  boost::system::error_code error;
  size_t count = 0;
};

class PacketConnectionTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    io_ = TrelkIoService::createStarted("pct_test", 1);
    connection_ = std::make_unique<PacketConnectionTCP>(io_->getIoService());
  }
  void TearDown() override {
    connection_->close();
    io_->stop();
    connection_.reset();
    test::ConfigurationAccess::resetToDefaults();
  }

  // Connects to a listener on 127.0.0.1 and accepts the peer's end.
  void connect() {
    tcp::acceptor acceptor(local_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    std::promise<boost::system::error_code> done;
    connection_->asyncConnect(acceptor.local_endpoint(),
                              [&done](const boost::system::error_code& e) { done.set_value(e); });
    acceptor.accept(peer_);
    auto f = done.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
    ASSERT_FALSE(f.get());
  }

  std::future<Received> receive(Bytes& into, bool* returned = nullptr) {
    auto promise = std::make_shared<std::promise<Received>>();
    // The caller's thread: a callback run on it would have run inside the call.
    const std::thread::id caller = std::this_thread::get_id();
    auto onCaller = std::make_shared<std::atomic<bool>>(false);
    connection_->asyncRecvPacket(boost::asio::buffer(into),
                                 [promise, caller, onCaller](const boost::system::error_code& e,
                                                             size_t n) {
                                   if (std::this_thread::get_id() == caller) *onCaller = true;
                                   promise->set_value(Received{e, n});
                                 });
    if (returned) *returned = !*onCaller;
    return promise->get_future();
  }

  static Received await(std::future<Received> f) {
    EXPECT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
    return f.get();
  }

  void write(const Bytes& bytes) { boost::asio::write(peer_, boost::asio::buffer(bytes)); }

  std::shared_ptr<TrelkIoService> io_;
  std::unique_ptr<PacketConnectionTCP> connection_;
  boost::asio::io_service local_;
  tcp::socket peer_{local_};
  test::ScopedConfigurationLocated located_;
};

TEST_F(PacketConnectionTcpTest, NameIsSetByTheConnect) {
  EXPECT_EQ("", connection_->name());
  connect();
  const std::string expected = "TCP Connection 127.0.0.1:" +
                               std::to_string(connection_->localEndpoint().port()) +
                               " <-> 127.0.0.1:" + std::to_string(peer_.local_endpoint().port());
  EXPECT_EQ(expected, connection_->name());
  EXPECT_TRUE(connection_->noDelay());
}

TEST_F(PacketConnectionTcpTest, NoDelaySwitchedOffReadsBackZero) {
  ASSERT_TRUE(Configuration::instance->updateItem(1, "fallbackTcpNoDelay=false"));
  connect();
  EXPECT_FALSE(connection_->noDelay());
}

TEST_F(PacketConnectionTcpTest, PacketWrittenByteByByteArrivesWhole) {
  connect();
  for (size_t n : {size_t(16), size_t(300)}) {
    const Bytes packet = packetOf(n, 7);
    Bytes into(1000);
    auto f = receive(into);
    for (uint8_t b : packet) {
      write(Bytes{b});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const Received r = await(std::move(f));
    EXPECT_FALSE(r.error);
    ASSERT_EQ(n, r.count);
    EXPECT_EQ(packet, Bytes(into.begin(), into.begin() + static_cast<long>(n)));
  }
  EXPECT_EQ(2u, connection_->stats().packetsReceived);
  EXPECT_EQ(316u, connection_->stats().bytesReceived);
}

TEST_F(PacketConnectionTcpTest, TwoPacketsInOneWriteGiveTwoReceives) {
  connect();
  Bytes both = packetOf(40, 1);
  const Bytes second = packetOf(60, 2);
  both.insert(both.end(), second.begin(), second.end());
  write(both);
  Bytes a(100), b(100);
  Received r = await(receive(a));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(40u, r.count);
  bool returnedFirst = false;
  auto f = receive(b, &returnedFirst);
  r = await(std::move(f));
  // The buffered packet is handed out from the io service, not inside the call.
  EXPECT_TRUE(returnedFirst);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(60u, r.count);
  EXPECT_EQ(second, Bytes(b.begin(), b.begin() + 60));
}

TEST_F(PacketConnectionTcpTest, LengthBelowTheHeaderIsError3AndStaysSo) {
  for (uint16_t length : {0, 1, 15}) {
    SCOPED_TRACE(length);
    connection_->close();
    io_->stop();
    peer_.close();
    connection_ = std::make_unique<PacketConnectionTCP>(io_->getIoService());
    io_->start(1);
    connect();
    Bytes bad = packetOf(16);
    bad[14] = 0;
    bad[15] = static_cast<uint8_t>(length);
    write(bad);
    Bytes into(100);
    Received r = await(receive(into));
    EXPECT_EQ(3, r.error.value());
    EXPECT_EQ(&TrelkErrorCategoryContainer::category(), &r.error.category());
    EXPECT_EQ(0u, r.count);
    write(packetOf(20));
    r = await(receive(into));
    EXPECT_EQ(3, r.error.value());
  }
}

TEST_F(PacketConnectionTcpTest, ShortRangeIsError4AndThePacketStays) {
  connect();
  const Bytes packet = packetOf(200, 9);
  write(packet);
  Bytes small(100);
  Received r = await(receive(small));
  EXPECT_EQ(4, r.error.value());
  EXPECT_EQ(0u, r.count);
  Bytes big(200);
  r = await(receive(big));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(200u, r.count);
  EXPECT_EQ(packet, big);
  EXPECT_EQ(1u, connection_->stats().packetsReceived);
}

TEST_F(PacketConnectionTcpTest, PeerClosingGivesEndOfStream) {
  connect();
  Bytes into(100);
  auto f = receive(into);
  peer_.close();
  const Received r = await(std::move(f));
  EXPECT_EQ(boost::asio::error::eof, r.error);
}

TEST_F(PacketConnectionTcpTest, CloseAbortsAWaitingReceive) {
  connect();
  write(packetOf(30));
  Bytes into(100);
  ASSERT_FALSE(await(receive(into)).error);
  auto f = receive(into);
  const std::string name = connection_->name();
  connection_->close();
  const Received r = await(std::move(f));
  // The shutdown may end the read before the close cancels it.
  EXPECT_TRUE(r.error == boost::asio::error::operation_aborted || r.error == boost::asio::error::eof)
      << r.error.message();
  EXPECT_EQ(name, connection_->name());
  EXPECT_EQ(1u, connection_->stats().packetsReceived);
}

TEST_F(PacketConnectionTcpTest, SendCountsAndDelivers) {
  connect();
  const Bytes packet = packetOf(50);
  std::promise<boost::system::error_code> sent;
  connection_->asyncSendPacket(boost::asio::buffer(packet),
                               [&sent](const boost::system::error_code& e) { sent.set_value(e); });
  auto f = sent.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_FALSE(f.get());
  Bytes got(50);
  boost::asio::read(peer_, boost::asio::buffer(got));
  EXPECT_EQ(packet, got);
  EXPECT_EQ(1u, connection_->stats().packetsSent);
  EXPECT_EQ(50u, connection_->stats().bytesSent);
}

TEST_F(PacketConnectionTcpTest, FailedConnectStillNamesTheConnection) {
  tcp::endpoint closed;
  {
    tcp::acceptor a(local_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint();
  }
  std::promise<boost::system::error_code> done;
  connection_->asyncConnect(closed, [&done](const boost::system::error_code& e) { done.set_value(e); });
  auto f = done.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(f.get());
  EXPECT_NE("", connection_->name());
}

}  // namespace
}  // namespace trelk

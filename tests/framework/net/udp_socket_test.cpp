/*
 * Exercises the UDP socket wrapper on loopback: opening and binding, asynchronous sends and
 * receives, cancel, stop and close, a move to another io service, and sending many datagrams in
 * one call. Most tests start an operation with a handler from Awaited, which passes the result
 * from a pool thread to the test thread through a promise and a future. The test then waits for a
 * bounded time and reads the receive buffer only after the completion, since a worker may write to
 * it until then. Operations started after a stop or close must still complete, with an error.
 */
#include "framework/net/udp_socket.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "util/trelk_io_service.h"

namespace trelk {
namespace test {
namespace {

using boost::asio::ip::udp;
using std::chrono::milliseconds;

// Only the address is used; loopbackTo puts in the port of the socket to be reached.
const udp::endpoint kLoopback(boost::asio::ip::make_address("127.0.0.1"), 0);

struct Completion {
  boost::system::error_code ec;
  size_t bytes = 0;
  bool posted = false;  // ran on another thread than the one that started the operation
};

// One operation's completion. The tests start operations on their own thread, which no pool
// runs, so a handler run inside the starting call shows as run on that thread. The handler
// shares the state, so the test may drop the Awaited as soon as the result is in.
class Awaited {
 public:
  // Use the handler for one operation only, since setting the promise a second time throws. The
  // shared pointer also keeps the handler copyable, which a promise held directly would not.
  auto handler() {
    return [state = state_](const boost::system::error_code& ec, size_t n) {
      state->promise.set_value(Completion{ec, n, std::this_thread::get_id() != state->starter});
    };
  }
  // False when nothing completed within `ms`.
  bool wait(Completion& out, int ms = 2000) {
    if (future_.wait_for(milliseconds(ms)) != std::future_status::ready) return false;
    // Taking the result empties the future, so do not wait again on this object after a true
    // return. After a false one, waiting again is fine.
    out = future_.get();
    return true;
  }

 private:
  struct State {
    // Recorded when the Awaited is built, so it must be created on the thread that starts the
    // operation or `posted` means nothing.
    const std::thread::id starter = std::this_thread::get_id();
    std::promise<Completion> promise;
  };
  // Must stay declared before future_, whose initialiser reads the promise inside this state.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<Completion> future_ = state_->promise.get_future();
};

class UdpSocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrelkIoService> pool = TrelkIoService::createStarted("udp-socket-test", 2);

  // Uses EXPECT because ASSERT can only return from functions without a result. A failed open or
  // bind is recorded and the socket is still returned.
  std::shared_ptr<trelk::udp::socket> boundV4() {
    auto s = std::make_shared<trelk::udp::socket>(pool);
    boost::system::error_code ec;
    s->open_ipv4(ec);
    EXPECT_FALSE(ec) << ec.message();
    s->bind_port(0, ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }
  static uint16_t portOf(const trelk::udp::socket& s) {
    boost::system::error_code ec;
    return s.local_endpoint(ec).port();
  }
  static udp::endpoint loopbackTo(const trelk::udp::socket& s) { return udp::endpoint(kLoopback.address(), portOf(s)); }
};

TEST_F(UdpSocketTest, OpenIpv4AndEphemeralBindGiveAPort) {
  auto s = boundV4();
  EXPECT_TRUE(s->is_open());
  EXPECT_FALSE(s->isV6());
  EXPECT_NE(portOf(*s), 0);
}

TEST_F(UdpSocketTest, DatagramGoesOutAndComesBackOnLoopback) {
  auto a = boundV4();
  auto b = boundV4();
  const std::string ping = "ping";
  std::array<char, 64> bBuf{};
  udp::endpoint bSender;
  Awaited bRecv;
  // The receive is pending before anything is sent, so the arriving datagram has to complete it.
  b->async_receive_from(boost::asio::buffer(bBuf), bSender, bRecv.handler());
  Awaited aSend;
  a->async_send_to(boost::asio::buffer(ping), loopbackTo(*b), aSend.handler());
  Completion c;
  ASSERT_TRUE(aSend.wait(c));
  EXPECT_FALSE(c.ec) << c.ec.message();
  EXPECT_EQ(c.bytes, ping.size());
  ASSERT_TRUE(bRecv.wait(c));
  ASSERT_FALSE(c.ec) << c.ec.message();
  EXPECT_EQ(std::string(bBuf.data(), c.bytes), ping);
  // The reported sender is an address that can be answered: the reply below goes to bSender rather
  // than to a computed endpoint.
  EXPECT_EQ(bSender, loopbackTo(*a));

  std::array<char, 64> aBuf{};
  udp::endpoint aSender;
  Awaited aRecv;
  a->async_receive_from(boost::asio::buffer(aBuf), aSender, aRecv.handler());
  Awaited bSend;
  b->async_send_to(boost::asio::buffer(std::string("pong")), bSender, bSend.handler());
  ASSERT_TRUE(aRecv.wait(c));
  ASSERT_FALSE(c.ec) << c.ec.message();
  EXPECT_EQ(std::string(aBuf.data(), c.bytes), "pong");
  EXPECT_EQ(aSender, loopbackTo(*b));
}

TEST_F(UdpSocketTest, DualStackSocketSendsToIpv4AndSeesTheSenderMapped) {
  auto dual = std::make_shared<trelk::udp::socket>(pool);
  boost::system::error_code ec;
  dual->open(ec);
  ASSERT_FALSE(ec) << ec.message();
  // open can succeed without giving an IPv6 socket, for example where IPv6 is turned off. The test
  // is then skipped, as there is no address mapping to check.
  if (!dual->isV6()) GTEST_SKIP() << "this system gives no dual-stack UDP socket";
  dual->bind_port(0, ec);
  ASSERT_FALSE(ec) << ec.message();
  auto peer = boundV4();

  std::array<char, 16> buf{};
  udp::endpoint sender;
  Awaited peerRecv;
  peer->async_receive_from(boost::asio::buffer(buf), sender, peerRecv.handler());
  Awaited send;
  // The target is a plain IPv4 endpoint, so callers of a dual-stack socket need not map it
  // themselves.
  dual->async_send_to(boost::asio::buffer(std::string("x")), loopbackTo(*peer), send.handler());
  Completion c;
  ASSERT_TRUE(send.wait(c));
  ASSERT_FALSE(c.ec) << c.ec.message();
  ASSERT_TRUE(peerRecv.wait(c));
  ASSERT_FALSE(c.ec) << c.ec.message();
  EXPECT_EQ(sender, loopbackTo(*dual));

  Awaited dualRecv;
  udp::endpoint seen;
  dual->async_receive_from(boost::asio::buffer(buf), seen, dualRecv.handler());
  Awaited back;
  peer->async_send_to(boost::asio::buffer(std::string("y")), sender, back.handler());
  ASSERT_TRUE(dualRecv.wait(c));
  ASSERT_FALSE(c.ec) << c.ec.message();
  EXPECT_EQ(seen.address(), boost::asio::ip::make_address("::ffff:127.0.0.1"));
  EXPECT_EQ(seen.port(), portOf(*peer));
}

TEST_F(UdpSocketTest, CancelEndsAPendingReceiveWithOperationAborted) {
  auto s = boundV4();
  std::array<char, 16> buf{};
  udp::endpoint sender;
  Awaited recv;
  s->async_receive_from(boost::asio::buffer(buf), sender, recv.handler());
  boost::system::error_code ec;
  s->cancel(ec);
  EXPECT_FALSE(ec) << ec.message();
  Completion c;
  ASSERT_TRUE(recv.wait(c, 1000));
  // Cancelling a pending operation gives asio's own code, unlike the stopped error for operations
  // started after stopSendRecv or close.
  EXPECT_EQ(c.ec, boost::asio::error::operation_aborted);
}

TEST_F(UdpSocketTest, AfterStopOrCloseBothOperationsCompleteStoppedWithNoBytes) {
  // Both ways of ending set the stopped state, but stopSendRecv leaves the descriptor open while
  // close gives it up; stillOpen holds that difference.
  struct Case {
    const char* name;
    void (*end)(trelk::udp::socket&);
    bool stillOpen;
  };
  const Case cases[] = {
      {"stopSendRecv", [](trelk::udp::socket& s) { s.stopSendRecv(); }, true},
      {"close",
       [](trelk::udp::socket& s) {
         boost::system::error_code ec;
         s.close(ec);
         EXPECT_FALSE(ec) << ec.message();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = boundV4();
    auto peer = boundV4();
    c.end(*s);
    EXPECT_TRUE(s->isStopped());
    EXPECT_EQ(s->is_open(), c.stillOpen);

    Awaited send;
    s->async_send_to(boost::asio::buffer(std::string("z")), loopbackTo(*peer), send.handler());
    std::array<char, 16> buf{};
    udp::endpoint sender;
    Awaited recv;
    s->async_receive_from(boost::asio::buffer(buf), sender, recv.handler());
    for (Awaited* a : {&send, &recv}) {
      Completion done;
      ASSERT_TRUE(a->wait(done));
      EXPECT_EQ(done.ec, trelk::udp::socket::stoppedError());
      EXPECT_EQ(done.ec.value(), 2);
      // The value alone is not enough: 2 in the system category is a different error, so the
      // category must match as well.
      EXPECT_EQ(&done.ec.category(), &TrelkErrorCategoryContainer::category());
      EXPECT_EQ(done.bytes, 0u);
      // Even an immediate failure must be reported from a pool thread. Running the handler inside
      // the starting call could deadlock a caller that holds a lock the handler also takes.
      EXPECT_TRUE(done.posted);
    }
  }
}

TEST_F(UdpSocketTest, OperationsOnAnUnopenedSocketGiveBadDescriptor) {
  struct Case {
    const char* name;
    void (*call)(trelk::udp::socket&, boost::system::error_code&);
  };
  const Case cases[] = {
      {"bind_port", [](trelk::udp::socket& s, boost::system::error_code& ec) { s.bind_port(0, ec); }},
      {"cancel", [](trelk::udp::socket& s, boost::system::error_code& ec) { s.cancel(ec); }},
      {"shutdown",
       [](trelk::udp::socket& s, boost::system::error_code& ec) {
         s.shutdown(boost::asio::socket_base::shutdown_both, ec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed but never opened, so each call has no descriptor to work on and must report that
    // through ec.
    trelk::udp::socket s(*pool);
    boost::system::error_code ec;
    c.call(s, ec);
    // 9 is EBADF on Linux, the value behind asio's bad_descriptor.
    EXPECT_EQ(ec.value(), 9);
    EXPECT_EQ(ec, boost::asio::error::bad_descriptor);
  }
}

TEST_F(UdpSocketTest, ConcurrentSendsWhileAnotherThreadCloses) {
  auto s = boundV4();
  auto sink = boundV4();
  const udp::endpoint to = loopbackTo(*sink);
  // Four threads start 200 sends each, so both counters should end at 800.
  std::atomic<int> started{0}, completed{0};
  std::atomic<bool> go{false};
  // Each handler holds a share, so the bytes outlive any send still in flight when the sender
  // threads have ended.
  const auto payload = std::make_shared<std::string>(32, 'q');
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!go.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        started.fetch_add(1);
        s->async_send_to(boost::asio::buffer(*payload), to,
                         [&completed, payload](const boost::system::error_code&, size_t) { completed.fetch_add(1); });
      }
    });
  }
  go.store(true);
  // Waits until 100 of the 800 sends have started, so that the close is aimed at the middle of the
  // traffic and not before it.
  const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (started.load() < 100 && std::chrono::steady_clock::now() < startDeadline) std::this_thread::yield();
  boost::system::error_code ec;
  s->close(ec);
  for (auto& t : senders) t.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (completed.load() < 800 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  // The handlers ignore the error code because a send may succeed or fail depending on when the
  // close lands. What counts is that no completion is lost.
  EXPECT_EQ(completed.load(), 800);
  EXPECT_FALSE(s->is_open());
}

// A new owner moves the descriptor onto its own io service: the port stays, later completions run
// on the new service's worker, and an operation pending at the move ends aborted on the old one.
TEST_F(UdpSocketTest, MovedSocketKeepsItsPortAndCompletesOnTheNewIoService) {
  // One worker, so a single thread id is enough to tell that a handler ran on this service.
  std::shared_ptr<TrelkIoService> loop = TrelkIoService::createStarted("udp-socket-loop", 1);
  std::promise<std::thread::id> loopId;
  // The posted job runs on the worker and reports its id; the get below blocks until it has.
  boost::asio::post(*loop, [&loopId] { loopId.set_value(std::this_thread::get_id()); });
  const std::thread::id loopThread = loopId.get_future().get();

  auto a = boundV4();
  auto b = boundV4();
  const uint16_t port = portOf(*b);
  std::array<char, 64> pendingBuf{};
  udp::endpoint pendingSender;
  Awaited pending;
  // Left pending on purpose, so that the move has an operation to abort.
  b->async_receive_from(boost::asio::buffer(pendingBuf), pendingSender, pending.handler());
  boost::system::error_code ec;
  b->moveTo(*loop, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(&b->get_io_service(), static_cast<boost::asio::io_service*>(loop.get()));
  // Anyone already sending to this port must still reach the socket after the move.
  EXPECT_EQ(portOf(*b), port);
  EXPECT_TRUE(b->is_open());
  Completion c;
  ASSERT_TRUE(pending.wait(c));
  EXPECT_EQ(c.ec, boost::asio::error::operation_aborted);

  std::array<char, 64> buf{};
  udp::endpoint sender;
  std::promise<std::pair<size_t, std::thread::id>> got;
  b->async_receive_from(boost::asio::buffer(buf), sender, [&got](const boost::system::error_code& e, size_t n) {
    // An error is reported as 0 bytes, so the check for 5, the length of "moved", also proves that
    // the receive succeeded.
    got.set_value({e ? 0 : n, std::this_thread::get_id()});
  });
  Awaited sent;
  a->async_send_to(boost::asio::buffer(std::string("moved")), loopbackTo(*b), sent.handler());
  auto future = got.get_future();
  ASSERT_EQ(future.wait_for(milliseconds(2000)), std::future_status::ready);
  const auto result = future.get();
  EXPECT_EQ(result.first, 5u);
  EXPECT_EQ(result.second, loopThread);
  ASSERT_TRUE(sent.wait(c));
  // Moving onto the same service again changes nothing.
  b->moveTo(*loop, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(portOf(*b), port);
  b->close(ec);
  a->close(ec);
}

// Many datagrams in one call: each arrives whole, in order; none goes once the socket is stopped.
TEST_F(UdpSocketTest, SendManyNowSendsEachDatagramInOrder) {
  auto a = boundV4();
  auto b = boundV4();
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<boost::asio::const_buffer> datagrams;
  // Datagram i has 1 + i bytes, all of value i: the first is a single 0, the last is 100 bytes of
  // 99. Any lost, merged or swapped datagram then shows in the size or content.
  for (int i = 0; i < 100; ++i) bytes.push_back(std::vector<uint8_t>(static_cast<size_t>(1 + i), static_cast<uint8_t>(i)));
  // The buffers only point into `bytes`, which must stay alive and unchanged until the last send.
  for (const auto& d : bytes) datagrams.push_back(boost::asio::buffer(d));
  boost::system::error_code ec;
  // The result counts datagrams, not bytes, so 100 is expected here.
  EXPECT_EQ(a->send_many_now(datagrams.data(), datagrams.size(), loopbackTo(*b), ec), datagrams.size());
  EXPECT_FALSE(ec) << ec.message();
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::array<uint8_t, 256> buf{};
    udp::endpoint sender;
    size_t n = 0;
    // The call returns 0 while nothing has arrived, so it is polled for about two seconds at most.
    // No datagram sent here is empty, so 0 cannot be mistaken for a real one.
    for (int tries = 0; tries < 2000 && n == 0; ++tries) {
      n = b->receive_from_now(boost::asio::buffer(buf), sender, ec);
      if (n == 0) std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(n, bytes[i].size()) << "datagram " << i;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), bytes[i]);
  }
  a->stopSendRecv();
  // The receiver is still open, so the zero count comes from the sender's stop alone.
  EXPECT_EQ(a->send_many_now(datagrams.data(), datagrams.size(), loopbackTo(*b), ec), 0u);
  EXPECT_EQ(ec, trelk::udp::socket::stoppedError());
}

}  // namespace
}  // namespace test
}  // namespace trelk

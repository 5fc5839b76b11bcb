#include "util/stun/retransmitable_stun_request.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/configuration_access.h"
#include "support/manual_clock.h"
#include "support/thread_registry.h"  // waitUntil
#include "util/stun/stun_test_peer.h"

namespace trelk {
namespace stun {
namespace test {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

class RetransmitableStunRequestTest : public StunFixture {
 protected:

  // Sends one request to a silent socket on the manual clock and checks that each datagram goes
  // exactly at its time after create() and the time-out is reported exactly at `timeout`.
  void expectSchedule(std::shared_ptr<RetransmissionPolicy> policy, const std::vector<int>& sends, int timeout) {
    auto clock = std::make_shared<trelk::test::ManualClock>();
    auto socket = makeSocket();
    TestUdp silent;
    Recorder recorder;
    const StunMessage request = StunMessageBindingRequest::create(false, true);
    RetransmitableStunRequest::create(socket, silent.endpoint(), request, recorder.handler(), policy, clock);
    udp::endpoint from;
    std::vector<uint8_t> bytes;
    int at = 0;
    for (int due : sends) {
      SCOPED_TRACE(due);
      if (due > at) {
        clock->advance(due - 1 - at);
        EXPECT_FALSE(silent.receive(bytes, from, 20)) << "early";
        clock->advance(1);
        at = due;
      }
      ASSERT_TRUE(silent.receive(bytes, from, 2000));
      EXPECT_EQ(bytes, request.encode()) << "the same message each time";
    }
    clock->advance(timeout - 1 - at);
    EXPECT_FALSE(silent.receive(bytes, from, 20)) << "one datagram too many";
    EXPECT_FALSE(recorder.waitFor(1, 20)) << "timed out early";
    clock->advance(1);
    ASSERT_TRUE(recorder.waitFor(1));
    const Call c = recorder.calls().at(0);
    EXPECT_EQ(c.ec, timedOut());
    EXPECT_FALSE(c.answer);
    clock->advance(10000);
    EXPECT_FALSE(silent.receive(bytes, from, 20)) << "sent after the time-out";
    EXPECT_EQ(clock->waiting(), 0u);

    // A late answer calls nothing; a later request on the socket shows it has been handled.
    silent.send(answerTo(request, from), from);
    Recorder next;
    const StunMessage second = StunMessageBindingRequest::create(false, false);
    RetransmitableStunRequest::create(socket, silent.endpoint(), second, next.handler(),
                                      std::make_shared<DefaultRetransmissionPolicy>());
    ASSERT_TRUE(silent.answerNext());
    ASSERT_TRUE(next.waitFor(1));
    EXPECT_FALSE(next.calls().at(0).ec);
    ASSERT_TRUE(drainSharedIo());
    EXPECT_EQ(recorder.count(), 1u);
  }
};

TEST_F(RetransmitableStunRequestTest, DefaultPolicySendsSevenTimesThenTimesOut) {
  expectSchedule(std::make_shared<DefaultRetransmissionPolicy>(), {0, 200, 500, 900, 1400, 2000, 2700}, 3500);
}

TEST_F(RetransmitableStunRequestTest, FastPolicySendsThreeTimesThenTimesOut) {
  expectSchedule(std::make_shared<FastRetransmissionPolicy>(), {0, 10, 20}, 30);
}

// Answers every datagram after a random delay, from a pool of its own.
class DelayedResponder {
 public:
  explicit DelayedResponder(int maxDelayMs)
      : pool_(TrelkIoService::createStarted("stun-responder", 2)), socket_(*pool_), maxDelayMs_(maxDelayMs) {
    socket_.open(udp::v4());
    socket_.bind(at("127.0.0.1", 0));
    receive();
  }
  ~DelayedResponder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      boost::system::error_code ignored;
      socket_.close(ignored);
    }
    pool_->stop();
  }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

 private:
  struct Datagram {
    std::array<uint8_t, 1500> bytes{};
    udp::endpoint from;
  };
  void receive() {
    auto d = std::make_shared<Datagram>();
    socket_.async_receive_from(boost::asio::buffer(d->bytes), d->from,
                               [this, d](const boost::system::error_code& ec, size_t n) {
                                 if (ec) return;
                                 StunMessage request;
                                 if (request.decode(d->bytes.data(), n)) answerLater(request, d->from);
                                 std::lock_guard<std::mutex> lock(mutex_);
                                 receive();
                               });
  }
  void answerLater(const StunMessage& request, const udp::endpoint& to) {
    int delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!socket_.is_open()) return;
      delay = std::uniform_int_distribution<int>(0, maxDelayMs_)(random_);
    }
    auto timer = std::make_shared<boost::asio::steady_timer>(*pool_, milliseconds(delay));
    auto bytes = std::make_shared<std::vector<uint8_t>>(answerTo(request, to).encode());
    timer->async_wait([this, timer, bytes, to](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!socket_.is_open()) return;
      boost::system::error_code ignored;
      socket_.send_to(boost::asio::buffer(*bytes), to, 0, ignored);
    });
  }

  std::shared_ptr<TrelkIoService> pool_;
  udp::socket socket_;
  std::mutex mutex_;  // guards random_ and the socket's use from two workers and the test
  std::mt19937 random_{36};
  const int maxDelayMs_;
};

TEST_F(RetransmitableStunRequestTest, ThousandRequestsWithConcurrentCancelsReportExactlyOnce) {
  constexpr int kRequests = 1000;
  constexpr int kSockets = 4;
  constexpr int kCancellers = 3;
  std::vector<std::shared_ptr<StunSocket>> sockets;
  for (int i = 0; i < kSockets; ++i) sockets.push_back(makeSocket());
  auto counts = std::make_shared<std::vector<std::atomic<int>>>(kRequests);
  std::atomic<int> reported{0};
  std::atomic<int> answered{0}, cancelledCount{0}, timedOutCount{0};
  std::vector<std::shared_ptr<RetransmitableStunRequest>> requests(kRequests);
  std::vector<TransactionId> ids(kRequests);
  std::mutex requestsMutex;
  {
    DelayedResponder responder(40);  // beyond the Fast policy's 30 ms: some time out, then answer late
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::vector<std::thread> cancellers;
    for (int t = 0; t < kCancellers; ++t) {
      cancellers.emplace_back([&, t] {
        std::mt19937 random(100 + t);
        while (!stop.load()) {
          const int n = made.load();
          if (n == 0) {
            std::this_thread::yield();
            continue;
          }
          const int i = std::uniform_int_distribution<int>(0, n - 1)(random);
          std::shared_ptr<RetransmitableStunRequest> r;
          TransactionId id;
          {
            std::lock_guard<std::mutex> lock(requestsMutex);
            r = requests[i];
            id = ids[i];
          }
          if (random() % 2) {
            r->cancel();
          } else {
            sockets[i % kSockets]->cancelRequest(id);
          }
          std::this_thread::sleep_for(milliseconds(1));
        }
      });
    }
    for (int i = 0; i < kRequests; ++i) {
      std::shared_ptr<RetransmissionPolicy> policy;
      if (i % 2) {
        policy = std::make_shared<FastRetransmissionPolicy>();
      } else {
        policy = std::make_shared<DefaultRetransmissionPolicy>();
      }
      const StunMessage m = StunMessageBindingRequest::create(false, false);
      auto r = RetransmitableStunRequest::create(
          sockets[i % kSockets], responder.endpoint(), m,
          [counts, &reported, &answered, &cancelledCount, &timedOutCount, i](const boost::system::error_code& ec,
                                                                             boost::optional<StunAnswer> a) {
            (*counts)[i].fetch_add(1);
            if (!ec && a) answered.fetch_add(1);
            if (ec == cancelled()) cancelledCount.fetch_add(1);
            if (ec == timedOut()) timedOutCount.fetch_add(1);
            reported.fetch_add(1);
          },
          policy);
      {
        std::lock_guard<std::mutex> lock(requestsMutex);
        requests[i] = r;
        ids[i] = m.transactionId;
      }
      made.store(i + 1);
    }
    // Every request ends by itself: answered, cancelled or timed out within 3.5 s.
    EXPECT_TRUE(trelk::test::waitUntil([&] { return reported.load() >= kRequests; }, 20000));
    stop.store(true);
    for (auto& t : cancellers) t.join();
    for (auto& s : sockets) s->cancel();
    ASSERT_TRUE(drainSharedIo());
  }
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ((*counts)[i].load(), 1) << "request " << i;
  EXPECT_EQ(reported.load(), kRequests);
  EXPECT_EQ(answered + cancelledCount + timedOutCount, kRequests);
  // Each way of ending took part, so the races between them were run.
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(cancelledCount.load(), 0);
  EXPECT_GT(timedOutCount.load(), 0);
}

}  // namespace
}  // namespace test
}  // namespace stun
}  // namespace trelk

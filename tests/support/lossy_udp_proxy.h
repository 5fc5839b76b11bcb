#pragma once
// A UDP relay on loopback between a client and a server that drops, delays and reorders
// datagrams on a seeded schedule and captures every datagram it saw, so a run repeats.
//
//     test::LossyUdpProxy proxy(42);
//     // the client sends to proxy.clientSide(), the server to proxy.serverSide()
//     proxy.start(clientEndpoint, serverEndpoint);
//     proxy.dropNext(test::LossyUdpProxy::TO_SERVER, 2);
//     proxy.setFaults(test::LossyUdpProxy::TO_CLIENT, {0.1, 0, 5, 0.05});
//
// Each side's socket hands on only what comes from that side's endpoint; anything else is
// captured as a stranger's datagram and not forwarded. One thread of its own forwards; the
// destructor ends it. The delays run on the steady clock unless setClock hands in another.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>
#include <boost/asio/ip/udp.hpp>

#include "util/clock.h"

namespace trelk {
namespace test {

class LossyUdpProxy {
 public:
  typedef boost::asio::ip::udp::endpoint Endpoint;
  typedef std::chrono::steady_clock Clock;
  enum Direction { TO_SERVER = 0, TO_CLIENT = 1 };

  // Applied to every datagram of one direction that the scripted drops leave.
  struct Faults {
    double drop = 0;          // probability of dropping it
    unsigned minDelayMs = 0;  // delay, uniform in [min, max]
    unsigned maxDelayMs = 0;
    double reorder = 0;       // probability of holding it back behind later ones
    unsigned reorderDelayMs = 30;
  };

  struct Datagram {
    Direction direction;
    std::vector<uint8_t> bytes;
    Clock::time_point at;  // when the proxy got it
    bool dropped;
    bool stranger;  // not from that side's endpoint: never forwarded
  };

  explicit LossyUdpProxy(uint32_t seed = 1);
  ~LossyUdpProxy();
  LossyUdpProxy(const LossyUdpProxy&) = delete;
  LossyUdpProxy& operator=(const LossyUdpProxy&) = delete;

  // Where the client sends (127.0.0.1 and the port of the client-facing socket), and where the
  // server sends.
  Endpoint clientSide() const;
  Endpoint serverSide() const;
  // Starts forwarding between these two endpoints (0.0.0.0 is read as 127.0.0.1).
  void start(Endpoint client, Endpoint server);

  // Times the delays and the capture's stamps on `clock`: a timer of that clock sends what was
  // held back, so on a manual clock a delayed datagram goes on when the test moves the clock to it.
  void setClock(std::shared_ptr<::trelk::Clock> clock);

  void setFaults(Direction direction, const Faults& faults);
  // Drops the next n datagrams of that direction, before any random fault.
  void dropNext(Direction direction, size_t n);
  // Drops everything both ways while set.
  void setSilent(bool silent);
  // Drops every datagram of that direction for which `drop` is true (after the scripted drops,
  // before any random fault); called on the forwarding thread. Empty: none.
  void setDrop(Direction direction, std::function<bool(const std::vector<uint8_t>&)> drop);
  // Passes every datagram of that direction through `edit` before it is forwarded.
  void setEdit(Direction direction, std::function<void(std::vector<uint8_t>&)> edit);

  // Sends bytes to the client from the client-facing socket, as the proxy's own datagram.
  void injectToClient(const std::vector<uint8_t>& bytes);

  // Keeps a copy of every datagram for captured() while on (the default); off, as a benchmark
  // wants it, only the counts are kept.
  void setCapture(bool on);
  std::vector<Datagram> captured() const;
  std::vector<Datagram> captured(Direction direction) const;
  // Datagrams of that direction seen so far (dropped ones included, strangers not).
  size_t count(Direction direction) const;
  // True once at least n were seen, waiting at most ms.
  bool waitForCount(Direction direction, size_t n, int ms) const;
  // True once every datagram that reached the proxy's socket for that direction before the call
  // has been captured (and forwarded, when it has no delay), waiting at most ms: a marker sent to
  // that socket from one of its own queues behind them and is neither captured nor forwarded.
  // For tests on a manual clock, whose timers send in the test's thread.
  bool flush(Direction direction, int ms = 2000);
  void clearCaptured();

 private:
  struct Pending {
    Clock::time_point due;
    uint64_t order;
    int fd;
    Endpoint to;
    std::vector<uint8_t> bytes;
  };

  void run();
  // Takes every datagram ready on that side's socket, at most kDrainMax, so one busy side
  // cannot starve the other nor the delayed ones.
  void drain(int side);
  // Handles the datagram in datagram_; true when it goes on at once, from datagram_ to `to`.
  bool receive(int side, const Endpoint& sender, Clock::time_point now, Endpoint& to);
  void flushDue(Clock::time_point now);
  Clock::time_point now() const;
  // With a clock handed in: its timer waits for the earliest held datagram.
  void armLocked();
  void onTimer();
  static int openSocket();
  static Endpoint boundEndpoint(int fd);
  static void sendTo(int fd, const Endpoint& to, const std::vector<uint8_t>& bytes);

  int fds_[2];  // client-facing, server-facing
  std::mt19937 random_;
  mutable std::mutex mutex_;
  mutable std::condition_variable seen_;
  Endpoint ends_[2];  // client, server
  bool started_ = false;
  bool silent_ = false;
  Faults faults_[2];
  size_t dropNext_[2] = {0, 0};
  std::function<void(std::vector<uint8_t>&)> edit_[2];
  std::function<bool(const std::vector<uint8_t>&)> drop_[2];
  bool capture_ = true;
  std::vector<Datagram> captured_;
  size_t counts_[2] = {0, 0};  // datagrams seen per direction, strangers not
  std::vector<Pending> pending_;
  uint64_t order_ = 0;
  uint64_t flushSent_ = 0;
  uint64_t flushSeen_[2] = {0, 0};
  // The handed-in clock's timer reaches the proxy through this while it lives.
  struct TimerGuard {
    std::mutex mutex;
    LossyUdpProxy* owner;
  };
  std::shared_ptr<::trelk::Clock> clock_;
  std::unique_ptr<::trelk::Timer> timer_;
  std::shared_ptr<TimerGuard> guard_;
  std::atomic<bool> stop_{false};
  // The forwarding thread's own: one receive buffer and the datagram taken from it.
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> datagram_;
  std::thread thread_;
};

}  // namespace test
}  // namespace trelk

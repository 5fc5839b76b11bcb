#pragma once
// Answers one question in the background: can this machine open a TCP connection to a host on
// the configured probeServicePort and receive data from it? All network work runs on the
// process-wide io service; the verdict is read without waiting (done, succeeded) or with a time
// limit counted from start (waitUntilDoneOrTimeout).
//
// Verdicts: data received, or the probe switched off (disableReachabilityProbe): success; the
// lookup or the connect failed, or the probe was stopped: failure. A peer that closes without
// sending leaves no verdict until stop. stop always ends in done-and-failed, and a probe stopped
// before start ignores start. The time limit counts on the probe's clock (the real one unless
// another is handed in).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "util/clock.h"

namespace trelk {

class ReachabilityProbeImpl : public std::enable_shared_from_this<ReachabilityProbeImpl> {
  struct Key {};

 public:
  static constexpr size_t READ_BUFFER_SIZE = 16;

  static std::shared_ptr<ReachabilityProbeImpl> create(const std::string& host,
                                                       std::shared_ptr<Clock> clock = realClock());
  ReachabilityProbeImpl(Key, const std::string& host, std::shared_ptr<Clock> clock);
  ~ReachabilityProbeImpl();
  ReachabilityProbeImpl(const ReachabilityProbeImpl&) = delete;
  ReachabilityProbeImpl& operator=(const ReachabilityProbeImpl&) = delete;

  // Begins the lookup and returns at once.
  void start();
  // Cancels what is pending; the verdict becomes done and failed. Pending completions keep the
  // object alive until they have run.
  void stop();
  bool done() const { return done_.load(std::memory_order_acquire); }
  bool succeeded() const { return succeeded_.load(std::memory_order_acquire); }
  // Blocks at most until `milliseconds` after start (returns at once when that has passed, when
  // there is a verdict, when stopped, or when start never ran); returns succeeded().
  bool waitUntilDoneOrTimeout(long milliseconds);

 private:
  void onResolve(const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results);
  void onConnect(const boost::system::error_code& ec);
  void startRead();
  void handleRead(const boost::system::error_code& ec, size_t n);
  void fail();
  void succeed();
  bool cancelRequested() const;

  const std::string host_;
  const std::shared_ptr<Clock> clock_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::socket socket_;
  // Written by the io completions, read by callers without the lock.
  std::atomic<bool> done_{false};
  std::atomic<bool> succeeded_{false};

  // Guards cancelRequested_, startTime_ and the start of every asynchronous step (so no socket
  // or resolver call runs beside stop).
  mutable std::mutex mutex_;
  bool cancelRequested_ = false;
  boost::optional<Clock::TimePoint> startTime_;  // none until start

  std::array<uint8_t, READ_BUFFER_SIZE> readBuffer_{};
  size_t bytesRead_ = 0;  // io completions only
};

// The owner's handle: releasing it stops the probe.
class ReachabilityProbe {
  struct Key {};

 public:
  // Not started.
  static std::shared_ptr<ReachabilityProbe> create(const std::string& host,
                                                   std::shared_ptr<Clock> clock = realClock());
  ReachabilityProbe(Key, const std::string& host, std::shared_ptr<Clock> clock);
  ~ReachabilityProbe();
  ReachabilityProbe(const ReachabilityProbe&) = delete;
  ReachabilityProbe& operator=(const ReachabilityProbe&) = delete;

  void start() { impl_->start(); }
  bool done() const { return impl_->done(); }
  bool succeeded() const { return impl_->succeeded(); }
  bool waitUntilDoneOrTimeout(long milliseconds) { return impl_->waitUntilDoneOrTimeout(milliseconds); }
  void cancel() { impl_->stop(); }

 private:
  const std::shared_ptr<ReachabilityProbeImpl> impl_;
};

}  // namespace trelk

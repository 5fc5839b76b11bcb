#include "app/common/connection/reachability_probe.h"

#include <chrono>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "util/nice_wait.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {
struct Ec {
  const boost::system::error_code& ec;
};
std::ostream& operator<<(std::ostream& os, const Ec& e) {
  return os << e.ec.category().name() << ":" << e.ec.value();
}
}  // namespace

std::shared_ptr<ReachabilityProbeImpl> ReachabilityProbeImpl::create(const std::string& host,
                                                                     std::shared_ptr<Clock> clock) {
  return std::make_shared<ReachabilityProbeImpl>(Key{}, host, std::move(clock));
}

ReachabilityProbeImpl::ReachabilityProbeImpl(Key, const std::string& host,
                                             std::shared_ptr<Clock> clock)
    : host_(host),
      clock_(std::move(clock)),
      resolver_(TrelkIoServiceSingleton::instance()),
      socket_(TrelkIoServiceSingleton::instance()) {}

ReachabilityProbeImpl::~ReachabilityProbeImpl() = default;

bool ReachabilityProbeImpl::cancelRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelRequested_;
}

void ReachabilityProbeImpl::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelRequested_) {
    TLOG_TRACE << "Probe was cancelled before start";
    return;
  }
  if (Configuration::instance->disableReachabilityProbe(false)) {
    TLOG_TRACE << "Reachability check disabled, returning positive default answer";
    succeeded_.store(true, std::memory_order_release);
    done_.store(true, std::memory_order_release);
  } else {
    using boost::asio::ip::tcp;
    auto self = shared_from_this();
    resolver_.async_resolve(tcp::v4(), host_, std::to_string(Configuration::instance->probeServicePort(false)),
                            tcp::resolver::address_configured,
                            [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
                              self->onResolve(ec, results);
                            });
  }
  startTime_ = clock_->now();
}

void ReachabilityProbeImpl::onResolve(const boost::system::error_code& ec,
                                      const boost::asio::ip::tcp::resolver::results_type& results) {
  TLOG_TRACE << "onResolve - ec=" << Ec{ec};
  if (ec || results.empty()) {
    fail();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelRequested_) return;
  auto self = shared_from_this();
  // Only the first address: the question is whether the usual path works.
  socket_.async_connect(results.begin()->endpoint(),
                        [self](const boost::system::error_code& error) { self->onConnect(error); });
}

void ReachabilityProbeImpl::onConnect(const boost::system::error_code& ec) {
  TLOG_TRACE << "onConnect - ec=" << Ec{ec};
  if (ec) {
    fail();
    return;
  }
  startRead();
}

void ReachabilityProbeImpl::startRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelRequested_) return;
  auto self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          [self](const boost::system::error_code& ec, size_t n) { self->handleRead(ec, n); });
}

void ReachabilityProbeImpl::handleRead(const boost::system::error_code& ec, size_t n) {
  TLOG_TRACE << "handleRead - ec=" << Ec{ec};
  if (ec) {
    // Also the peer closing without a word: that is not an answer either way.
    TLOG_DEBUG << "Error during read, probably due to shutdown in progress: " << Ec{ec};
    return;
  }
  TLOG_TRACE << "Got " << n << " bytes: " << std::string(reinterpret_cast<const char*>(readBuffer_.data()), n);
  bytesRead_ += n;
  succeed();
}

void ReachabilityProbeImpl::fail() {
  succeeded_.store(false, std::memory_order_release);
  done_.store(true, std::memory_order_release);
  TLOG_DEBUG << "Failure probing reachability of " << host_;
}

void ReachabilityProbeImpl::succeed() {
  {
    // A stopped probe stays failed, even when its read completed just before the stop.
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelRequested_) return;
    succeeded_.store(true, std::memory_order_release);
    done_.store(true, std::memory_order_release);
  }
  TLOG_DEBUG << "Successfully probed reachability of " << host_;
}

bool ReachabilityProbeImpl::waitUntilDoneOrTimeout(long milliseconds) {
  if (done()) return succeeded();
  boost::optional<Clock::TimePoint> started;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelRequested_) return succeeded();
    started = startTime_;
  }
  // Nothing can arrive for a probe that was never started.
  if (!started) return succeeded();
  const long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - *started).count());
  if (elapsed > milliseconds) return succeeded();
  NiceWait wait(static_cast<unsigned int>(milliseconds - elapsed), clock_);
  while (!done() && !cancelRequested() && !wait.timeOut()) {
  }
  if (!done()) TLOG_DEBUG << "Failure probing reachability of " << host_ << " within time limit";
  return succeeded();
}

void ReachabilityProbeImpl::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!done()) {
    TLOG_TRACE << "Probe cancelled before completion, client probably succeeded in task running in parallel";
  } else {
    TLOG_TRACE << "Probe::stop()";
  }
  resolver_.cancel();
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
  cancelRequested_ = true;
  succeeded_.store(false, std::memory_order_release);
  done_.store(true, std::memory_order_release);
}

std::shared_ptr<ReachabilityProbe> ReachabilityProbe::create(const std::string& host,
                                                             std::shared_ptr<Clock> clock) {
  return std::make_shared<ReachabilityProbe>(Key{}, host, std::move(clock));
}

ReachabilityProbe::ReachabilityProbe(Key, const std::string& host, std::shared_ptr<Clock> clock)
    : impl_(ReachabilityProbeImpl::create(host, std::move(clock))) {}

ReachabilityProbe::~ReachabilityProbe() {
  TLOG_TRACE << "~dtor~";
  impl_->stop();
}

}  // namespace trelk

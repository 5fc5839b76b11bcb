#include "util/clock.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/trelk_io_service.h"

namespace trelk {

int64_t Clock::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

void sleepOn(Clock& clock, std::chrono::milliseconds delay) {
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool due = false;
  };
  auto wake = std::make_shared<Wake>();
  const std::unique_ptr<Timer> timer = clock.makeTimer();
  timer->expireAfter(delay);
  timer->wait([wake] {
    {
      std::lock_guard<std::mutex> lock(wake->mutex);
      wake->due = true;
    }
    wake->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(wake->mutex);
  wake->changed.wait(lock, [&] { return wake->due; });
}

namespace {

// The asio timer's completion may already be queued when the owner cancels; the generation makes
// such a late completion a no-op, so a dropped handler never runs.
// On a serial executor the completion, the handler and a dropped handler's destruction all run
// through it.
class RealTimer : public Timer {
  struct Shared {
    std::mutex mutex;
    uint64_t generation = 0;
    Handler handler;
  };

 public:
  explicit RealTimer(boost::asio::io_service& io)
      : executor_(io.get_executor()), timer_(io), shared_(std::make_shared<Shared>()) {}
  explicit RealTimer(const SerialExecutor& executor)
      : executor_(executor), timer_(executor), shared_(std::make_shared<Shared>()) {}
  ~RealTimer() override { cancel(); }

  void expireAt(TimePoint deadline) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Handler dropped = dropLocked();
    timer_.expires_at(deadline);
    lock.unlock();
    dispose(std::move(dropped));
  }

  void expireAfter(std::chrono::milliseconds delay) override { expireAt(std::chrono::steady_clock::now() + delay); }

  void wait(Handler handler) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Handler dropped = dropLocked();
    shared_->handler = std::move(handler);
    const uint64_t generation = shared_->generation;
    std::weak_ptr<Shared> weak = shared_;
    timer_.async_wait(boost::asio::bind_executor(executor_, [weak, generation](const boost::system::error_code& error) {
      if (error) return;
      std::shared_ptr<Shared> shared = weak.lock();
      if (!shared) return;
      Handler run;
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->generation != generation || !shared->handler) return;
        run = std::move(shared->handler);
        shared->handler = nullptr;
      }
      run();
    }));
    lock.unlock();
    dispose(std::move(dropped));
  }

  void cancel() override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    Handler dropped = dropLocked();
    lock.unlock();
    dispose(std::move(dropped));
  }

  TimePoint expiry() const override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return timer_.expiry();
  }

  bool waiting() const override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return static_cast<bool>(shared_->handler);
  }

 private:
  Handler dropLocked() {
    ++shared_->generation;
    Handler dropped = std::move(shared_->handler);
    shared_->handler = nullptr;
    timer_.cancel();
    return dropped;
  }

  void dispose(Handler dropped) {
    if (dropped) boost::asio::post(executor_, [dropped = std::move(dropped)]() {});
  }

  const boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
};

class RealClock : public Clock {
 public:
  explicit RealClock(boost::asio::io_service* io) : io_(io) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool steady() const override { return true; }
  std::unique_ptr<Timer> makeTimer() override {
    return std::make_unique<RealTimer>(io_ ? *io_ : TrelkIoServiceSingleton::instance());
  }
  std::unique_ptr<Timer> makeTimer(const SerialExecutor& executor) override {
    return std::make_unique<RealTimer>(executor);
  }

 private:
  boost::asio::io_service* io_;  // not owned; null: the shared pool at the time the timer is made
};

}  // namespace

std::shared_ptr<Clock> realClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>(nullptr);
  return clock;
}

std::shared_ptr<Clock> realClockOn(boost::asio::io_service& io) { return std::make_shared<RealClock>(&io); }

}  // namespace trelk

#include "util/trelk_event_loops.h"

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace trelk {

std::mutex TrelkEventLoops::mutex_;
std::vector<std::shared_ptr<TrelkIoService>> TrelkEventLoops::loops_;
size_t TrelkEventLoops::next_ = 0;
TrelkEventLoops::JoinAtExit TrelkEventLoops::joinAtExit_;

TrelkEventLoops::JoinAtExit::~JoinAtExit() {
  std::vector<std::shared_ptr<TrelkIoService>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops = loops_;
  }
  for (const std::shared_ptr<TrelkIoService>& loop : loops) loop->stop();
}

size_t TrelkEventLoops::defaultCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

boost::asio::io_context& TrelkEventLoops::pick(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pickLocked(count)->getIoService();
}

std::shared_ptr<TrelkIoService> TrelkEventLoops::pickShared(int64_t configured) {
  std::lock_guard<std::mutex> lock(mutex_);
  return pickLocked(configured > 0 && configured <= kMostLoops ? static_cast<int>(configured) : 0);
}

const std::shared_ptr<TrelkIoService>& TrelkEventLoops::pickLocked(int count) {
  if (loops_.empty()) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : defaultCount();
    loops_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // One thread runs each: the io service may skip waking a second one to go on polling.
      auto loop = std::make_shared<TrelkIoService>("TrelkEventLoop_" + std::to_string(i), 1);
      loop->start(1);
      // The io service makes its reactor (and its descriptors) on its first timer or socket: made
      // now, so a process's descriptors do not grow as connections reach one loop after another.
      { boost::asio::steady_timer reactorMade(*loop); }
      loops_.push_back(std::move(loop));
    }
    next_ = 0;
  }
  const std::shared_ptr<TrelkIoService>& loop = loops_[next_ % loops_.size()];
  ++next_;
  return loop;
}

std::shared_ptr<TrelkIoService> TrelkEventLoops::share(boost::asio::io_context& io) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<TrelkIoService>& loop : loops_)
    if (&loop->getIoService() == &io) return loop;
  return nullptr;
}

size_t TrelkEventLoops::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return loops_.size();
}

bool TrelkEventLoops::onLoop(boost::asio::io_context& io) { return io.get_executor().running_in_this_thread(); }

bool TrelkEventLoops::onAnyLoop() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<TrelkIoService>& loop : loops_)
    if (loop->get_executor().running_in_this_thread()) return true;
  return false;
}

void TrelkEventLoops::cleanup() {
  std::vector<std::shared_ptr<TrelkIoService>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops.swap(loops_);
    next_ = 0;
  }
  for (const std::shared_ptr<TrelkIoService>& loop : loops) {
    loop->shutdown();
    loop->dropQueued();
  }
}

bool TrelkEventLoops::drain(int ms) {
  std::vector<std::shared_ptr<TrelkIoService>> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    loops = loops_;
  }
  struct Count {
    std::mutex mutex;
    std::condition_variable cond;
    size_t done = 0;
  };
  auto count = std::make_shared<Count>();
  for (const std::shared_ptr<TrelkIoService>& loop : loops) {
    // Each loop runs its handlers in order, one thread: this one runs after all posted before.
    boost::asio::post(*loop, [count] {
      std::lock_guard<std::mutex> lock(count->mutex);
      ++count->done;
      count->cond.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(count->mutex);
  return count->cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return count->done == loops.size(); });
}

}  // namespace trelk

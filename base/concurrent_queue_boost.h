#pragma once
// The engine's blocking FIFO: unbounded, any number of producers and consumers, and a stop that
// ends every wait while still handing out what is queued.
#include <atomic>
#include <chrono>
#include <deque>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "base/concurrent_queue_perfdata.h"
#include "base/log.h"

template <typename T>
class concurrent_queue_interface {
 public:
  virtual ~concurrent_queue_interface() {}
  virtual void addToName(std::string text) = 0;
  virtual unsigned long long size() const = 0;
  virtual void push(const T& item) = 0;
  virtual bool empty() = 0;
  virtual void clear() = 0;
  virtual bool try_pop(T& item, unsigned int ms) = 0;
  virtual bool cleanup_pop(T& item) = 0;
  virtual bool pop(T& item) = 0;
  virtual boost::optional<T> pop_move() = 0;
  virtual bool stopped() const = 0;
  virtual void stop() = 0;
  virtual bool no_guarded_empty() = 0;
  virtual boost::optional<T> try_pop_move(unsigned int ms) = 0;
};

class concurrent_queue_predicate {
 public:
  virtual ~concurrent_queue_predicate() {}
  virtual bool stopped() const = 0;
  virtual bool no_guarded_empty() = 0;
};

template <typename T>
class concurrent_queue_boost : public concurrent_queue_interface<T>,
                               public concurrent_queue_predicate {
 public:
  // `log` is the handle of the file that uses the queue: its "cc lock" and stop lines go there.
  // The log's own queue passes null, since such a line would be pushed into that same queue.
  explicit concurrent_queue_boost(std::string name, const trelk::LogHandle* log = &trelk_log_handle)
      : perfdata_(std::move(name)), log_(log) {}
  ~concurrent_queue_boost() override {}

  void addToName(std::string text) override { perfdata_.add_to_name(std::move(text)); }

  unsigned long long size() const override {
    boost::mutex::scoped_lock lock(mutex_);
    return items_.size();
  }

  bool empty() override {
    boost::mutex::scoped_lock lock(mutex_);
    return items_.empty();
  }

  void push(const T& item) override { push(T(item)); }

  // Moved in: no copy of the item under the lock.
  void push(T&& item) {
    bool wake;
    {
      boost::mutex::scoped_lock lock(mutex_);
      items_.push_back(std::move(item));
      counted();
      // A consumer that is busy finds the item at its next look: only a waiting one needs the
      // condition variable, whose notify takes a second, internal mutex.
      wake = waiters_ != 0;
    }
    perfdata_.queue_will_notify_one();
    if (wake) cond_.notify_one();
  }

  bool pop(T& item) override {
    boost::optional<T> got = pop_move();
    if (!got) return false;
    item = std::move(*got);
    return true;
  }

  boost::optional<T> pop_move() override {
    boost::mutex::scoped_lock lock(mutex_);
    if (stopped_ || !items_.empty()) return takeIfAny();
    waitForItems(lock);
    return takeIfAny();
  }

  // Waits like pop_move, then moves every queued item into `out` (emptied first) in one step;
  // false when stopped with nothing left.
  bool pop_all(std::deque<T>& out) {
    out.clear();
    // A consumer that takes batches is a busy one: it looks a little longer before it sleeps,
    // since a sleeping thread waits to be scheduled again once it is woken.
    spinWhileEmpty();
    boost::mutex::scoped_lock lock(mutex_);
    if (!stopped_ && items_.empty()) waitForItems(lock);
    if (items_.empty()) return false;
    items_.swap(out);
    counted();
    return true;
  }

  bool try_pop(T& item, unsigned int ms) override {
    boost::optional<T> got = try_pop_move(ms);
    if (!got) return false;
    item = std::move(*got);
    return true;
  }

  boost::optional<T> try_pop_move(unsigned int ms) override {
    traceLock();
    boost::mutex::scoped_lock lock(mutex_);
    if (stopped_ || !items_.empty()) return takeIfAny();
    if (ms == 0) return boost::none;
    traceLock();
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(ms);
    ++waiters_;
    try {
      while (!stopped_ && items_.empty()) {
        if (cond_.wait_until(lock, deadline) == boost::cv_status::timeout && !stopped_ &&
            items_.empty()) {
          --waiters_;
          return boost::none;
        }
      }
    } catch (...) {
      --waiters_;
      return boost::none;
    }
    --waiters_;
    // A stop during the wait wins over an item that arrived meanwhile.
    if (stopped_) return boost::none;
    return take();
  }

  bool cleanup_pop(T& item) override {
    boost::mutex::scoped_lock lock(mutex_);
    if (items_.empty()) return false;
    item = std::move(*take());
    return true;
  }

  void clear() override {
    std::deque<T> dropped;
    boost::mutex::scoped_lock lock(mutex_);
    items_.swap(dropped);
    count_.store(0, std::memory_order_relaxed);
  }

  // Drops every item when more than `limit` are queued; returns how many were dropped. One look
  // under the lock, so the count is exactly what was lost.
  unsigned long long clear_if_larger(unsigned long long limit) {
    std::deque<T> dropped;
    {
      boost::mutex::scoped_lock lock(mutex_);
      if (items_.size() <= limit) return 0;
      items_.swap(dropped);
      count_.store(0, std::memory_order_relaxed);
    }
    return dropped.size();
  }

  // Takes out the first queued item for which `match` holds; none when no item does. Waits for
  // nothing.
  template <typename Match>
  boost::optional<T> take_first_if(Match match) {
    boost::mutex::scoped_lock lock(mutex_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (!match(*it)) continue;
      boost::optional<T> item(std::move(*it));
      items_.erase(it);
      counted();
      return item;
    }
    return boost::none;
  }

  void stop() override {
    {
      boost::mutex::scoped_lock lock(mutex_);
      stopped_ = true;
      if (log_) TLOG_REC(log_->handle(), ::trelk::LogMask::TRACE) << "Concurrent queue stopped";
    }
    cond_.notify_all();
  }

  bool stopped() const override { return stopped_; }
  bool no_guarded_empty() override { return items_.empty(); }

  const concurrent_queue_perfdata& perfdata() const { return perfdata_; }

 private:
  void spinWhileEmpty() const {
    constexpr int kChecksPerClockRead = 64;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicroseconds);
    while (count_.load(std::memory_order_relaxed) == 0 && !stopped_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < kChecksPerClockRead; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }

  // With the lock held; the queue is empty and not stopped. The wait is an interruption point.
  void waitForItems(boost::mutex::scoped_lock& lock) {
    perfdata_.queue_will_be_suspended();
    ++waiters_;
    try {
      while (!stopped_ && items_.empty()) cond_.wait(lock);
    } catch (const boost::system::system_error&) {
      // A failed wait hands out what is there rather than blocking the consumer for good;
      // an interruption passes on to the caller.
    } catch (...) {
      --waiters_;
      throw;
    }
    --waiters_;
  }

  // With the lock held: the size changed. The statistics keep it; a clear leaves them as they were.
  void counted() {
    perfdata_.set_watermark(items_.size());
    count_.store(items_.size(), std::memory_order_relaxed);
  }

  // With the lock held.
  boost::optional<T> take() {
    boost::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    counted();
    return item;
  }
  boost::optional<T> takeIfAny() { return items_.empty() ? boost::none : take(); }

  void traceLock() {
    if (log_) TLOG_REC(log_->handle(), ::trelk::LogMask::QUEUE) << "cc lock";
  }

  std::deque<T> items_;
  mutable boost::mutex mutex_;
  boost::condition_variable cond_;
  std::atomic<bool> stopped_{false};
  unsigned waiters_ = 0;  // consumers inside a wait; guarded by mutex_
  std::atomic<size_t> count_{0};  // items_.size(), for a look without the lock
  static constexpr int kSpinMicroseconds = 50;
  concurrent_queue_perfdata perfdata_;
  const trelk::LogHandle* log_;
};

template <typename T>
struct concurrent_queue_factory {
  static boost::shared_ptr<concurrent_queue_interface<T>> create(
      std::string name, const trelk::LogHandle* log = &trelk_log_handle) {
    return boost::make_shared<concurrent_queue_boost<T>>(std::move(name), log);
  }
};

#pragma once
// The actor list's queue: many producers, the list's workers as consumers. At most one wake-up is
// on its way at any time: a push wakes a sleeping worker only when none is being woken already,
// and the woken worker, finding more queued, wakes the next. So a burst of pushes costs a few
// system calls, not one per message, and awake workers take the rest as they come back for more.
// A lone consumer may take everything queued at once (popAll): one meeting with the producers on
// the lock for a whole burst. It is listed in the queue registry under its name like the engine's
// other blocking queues.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "base/concurrent_queue_perfdata.h"
#include "framework/message.h"

template <typename Item>
class BasicMessageQueue {
 public:
  explicit BasicMessageQueue(std::string name) : perfdata_(std::move(name)) {}
  BasicMessageQueue(const BasicMessageQueue&) = delete;
  BasicMessageQueue& operator=(const BasicMessageQueue&) = delete;

  // False, and the item is not queued, once stopped.
  [[nodiscard]] bool push(Item item) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock = lockBriefly();
      if (stopped_) return false;
      items_.push_back(std::move(item));
      perfdata_.set_watermark(items_.size() - head_);
      wake = claimWakeLocked();
    }
    if (wake) wakeOne();
    return true;
  }

  // Waits for the next item; false once the queue has stopped and nothing is left.
  [[nodiscard]] bool pop(Item& out) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock = lockBriefly();
      if (!waitLocked(lock)) return false;
      out = std::move(items_[head_++]);
      if (head_ == items_.size()) {
        items_.clear();
        head_ = 0;
      } else {
        // Taken slots are given back once they are the larger part, so a queue that never runs
        // empty does not grow without end; each item moves at most once on average.
        if (head_ >= COMPACT_AFTER && head_ * 2 >= items_.size()) {
          items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
          head_ = 0;
        }
        wake = claimWakeLocked();
      }
    }
    if (wake) wakeOne();
    return true;
  }

  // Waits as pop does, then moves everything queued into `out` (emptied first), oldest first;
  // false once the queue has stopped and nothing is left. The vectors trade places, so a
  // consumer that calls it again with the same vector allocates nothing once both have grown.
  [[nodiscard]] bool popAll(std::vector<Item>& out) {
    out.clear();
    std::unique_lock<std::mutex> lock = lockBriefly();
    if (!waitLocked(lock)) return false;
    if (head_ == 0) {
      out.swap(items_);
    } else {
      out.insert(out.end(), std::make_move_iterator(items_.begin() + std::ptrdiff_t(head_)),
                 std::make_move_iterator(items_.end()));
      items_.clear();
      head_ = 0;
    }
    return true;
  }

  // Drops every queued item, outside the lock (a message's destructor may send).
  void clear() {
    std::vector<Item> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.swap(dropped);
    head_ = 0;
  }

  // Ends every wait; what is still queued is handed out first.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cond_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size() - head_;
  }

 private:
  // With the lock held: waits until something is queued or the queue stops; true when there is
  // something to take.
  bool waitLocked(std::unique_lock<std::mutex>& lock) {
    if (head_ == items_.size() && !stopped_) {
      perfdata_.queue_will_be_suspended();
      ++sleeping_;
      do {
        cond_.wait(lock);
        // Whoever wakes first ends the wake-up on its way, even a spurious wake: at worst a
        // second worker is woken for nothing.
        waking_ = false;
      } while (head_ == items_.size() && !stopped_);
      --sleeping_;
    }
    return head_ != items_.size();
  }

  // The lock is held for a few instructions only: a sender and a worker that meet on it try a
  // few times more before they sleep on it, which would cost both a system call.
  std::unique_lock<std::mutex> lockBriefly() {
    for (int i = 0; i < LOCK_TRIES; ++i) {
      if (mutex_.try_lock()) return std::unique_lock<std::mutex>(mutex_, std::adopt_lock);
      cpuRelax();
    }
    return std::unique_lock<std::mutex>(mutex_);
  }
  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  static constexpr int LOCK_TRIES = 64;
  static constexpr size_t COMPACT_AFTER = 64;

  // With the lock held: true when the caller is to wake a worker (outside the lock).
  bool claimWakeLocked() {
    if (sleeping_ == 0 || waking_) return false;
    waking_ = true;
    return true;
  }
  void wakeOne() {
    perfdata_.queue_will_notify_one();
    cond_.notify_one();
  }

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  // Queued items are items_[head_..]; the slots before head_ are taken.
  std::vector<Item> items_;
  size_t head_ = 0;
  int sleeping_ = 0;    // workers in the wait
  bool waking_ = false;  // a wake-up is on its way to one of them
  bool stopped_ = false;
  concurrent_queue_perfdata perfdata_;
};

// A queue of bare messages.
typedef BasicMessageQueue<boost::shared_ptr<Message>> MessageQueue;

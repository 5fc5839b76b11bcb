#pragma once
// The actor list's queue of messages: many producers, the list's workers as consumers. At most
// one wake-up is on its way at any time: a push wakes a sleeping worker only when none is being
// woken already, and the woken worker, finding more queued, wakes the next. So a burst of pushes
// costs a few system calls, not one per message, and awake workers take the rest as they come
// back for more. It is listed in the queue registry under its name like the engine's other
// blocking queues.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "base/concurrent_queue_perfdata.h"
#include "framework/message.h"

class MessageQueue {
 public:
  explicit MessageQueue(std::string name) : perfdata_(std::move(name)) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // False, and the message is not queued, once stopped.
  [[nodiscard]] bool push(boost::shared_ptr<Message> message) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock = lockBriefly();
      if (stopped_) return false;
      items_.push_back(std::move(message));
      perfdata_.set_watermark(items_.size());
      wake = claimWakeLocked();
    }
    if (wake) wakeOne();
    return true;
  }

  // Waits for the next message; false once the queue has stopped and nothing is left.
  [[nodiscard]] bool pop(boost::shared_ptr<Message>& out) {
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock = lockBriefly();
      if (items_.empty() && !stopped_) {
        perfdata_.queue_will_be_suspended();
        ++sleeping_;
        do {
          cond_.wait(lock);
          // Whoever wakes first ends the wake-up on its way, even a spurious wake: at worst a
          // second worker is woken for nothing.
          waking_ = false;
        } while (items_.empty() && !stopped_);
        --sleeping_;
      }
      if (items_.empty()) return false;
      out = std::move(items_.front());
      items_.pop_front();
      if (!items_.empty()) wake = claimWakeLocked();
    }
    if (wake) wakeOne();
    return true;
  }

  // Drops every queued message, outside the lock (a message's destructor may send).
  void clear() {
    std::deque<boost::shared_ptr<Message>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    items_.swap(dropped);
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
    return items_.size();
  }

 private:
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
  std::deque<boost::shared_ptr<Message>> items_;
  int sleeping_ = 0;    // workers in the wait
  bool waking_ = false;  // a wake-up is on its way to one of them
  bool stopped_ = false;
  concurrent_queue_perfdata perfdata_;
};

#pragma once
// A queue whose consumers never block: asyncPop registers a handler, and the queue pairs it with
// one item and runs it as a job posted on an io service, never inside push, asyncPop or close.
// Every handler runs once: with "success" and an item, or with "stopped" and a value-initialised
// T once the queue is closed. A handler still waiting when the queue is destroyed is never run.
// Handlers posted by one queue may run at the same time on a pool; a consumer that needs its
// items in order keeps one asyncPop outstanding. Unbounded: an owner that must bound its backlog
// gives items a weight (a message's length) and pushes with pushWithin.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "util/trelk_error.h"

namespace trelk {

template <typename T>
class AsyncQueue {
 public:
  typedef std::function<void(const boost::system::error_code&, const T&)> Handler;

  explicit AsyncQueue(boost::asio::io_service& io) : io_(io) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // A copy of the item waits for a handler; dropped silently once the queue is closed.
  void push(const T& item) { (void)pushWithin(item, 0, static_cast<size_t>(-1)); }

  // Adds the item unless the queue is closed or the waiting weight would pass `limit`; false
  // when it was refused for the limit (a closed queue drops the item silently and says true).
  [[nodiscard]] bool pushWithin(const T& item, size_t weight, size_t limit) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return true;
      if (weight > limit || waitingWeight_ > limit - weight) return false;
      items_.emplace_back(item, weight);
      waitingWeight_ += weight;
    }
    tryPop();
    return true;
  }

  // The handler waits for an item, or is posted with "stopped" at once after close. It must not
  // be empty.
  void asyncPop(Handler handler) {
    if (!handler) return;  // nothing could be told
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        post(std::move(handler), TrelkErrc::kStopped, T());
        return;
      }
      handlers_.push_back(std::move(handler));
    }
    tryPop();
  }

  // Posts every waiting handler with "stopped", in their order, and drops every waiting item.
  // The queue stays closed.
  void close() {
    std::deque<Handler> stopped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      stopped.swap(handlers_);
    }
    for (Handler& h : stopped) post(std::move(h), TrelkErrc::kStopped, T());
    clear();
  }

  // Drops every waiting item; waiting handlers stay.
  void clear() {
    std::deque<std::pair<T, size_t>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(items_);
    waitingWeight_ = 0;
    // `dropped` is destroyed after the lock is released (declared before it).
  }

  // The weight of the items not yet handed to a handler.
  size_t waitingWeight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingWeight_;
  }

 private:
  // One pairing of the oldest handler with the oldest item, when both wait.
  void tryPop() {
    Handler handler;
    T item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (handlers_.empty() || items_.empty()) return;
      handler = std::move(handlers_.front());
      handlers_.pop_front();
      item = std::move(items_.front().first);
      waitingWeight_ -= items_.front().second;
      items_.pop_front();
    }
    post(std::move(handler), TrelkErrc::kSuccess, std::move(item));
  }

  void post(Handler handler, TrelkErrc code, T item) {
    io_.post([handler = std::move(handler), code, item = std::move(item)]() {
      handler(trelkError(code), item);
    });
  }

  std::deque<Handler> handlers_;
  std::deque<std::pair<T, size_t>> items_;
  size_t waitingWeight_ = 0;
  boost::asio::io_service& io_;
  mutable std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace trelk

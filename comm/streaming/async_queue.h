#pragma once
// A queue whose consumers never block: asyncPop registers a handler, and the queue pairs it with
// one item and runs it as a job posted on an io service, never inside push, asyncPop or close.
// Every handler runs once: with "success" and an item, or with "stopped" and a value-initialised
// T once the queue is closed. A handler still waiting when the queue is destroyed is never run.
// Handlers posted by one queue may run at the same time on a pool; a consumer that needs its
// items in order keeps one asyncPop outstanding. Unbounded: the owner bounds what it pushes.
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

  // Codes of the engine's error category handed to handlers.
  static constexpr int SUCCESS = 0;
  static constexpr int STOPPED = 2;

  explicit AsyncQueue(boost::asio::io_service& io) : io_(io) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  // A copy of the item waits for a handler; dropped silently once the queue is closed.
  void push(const T& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      items_.push_back(item);
    }
    tryPop();
  }

  // The handler waits for an item, or is posted with "stopped" at once after close. It must not
  // be empty.
  void asyncPop(Handler handler) {
    if (!handler) return;  // nothing could be told
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        post(std::move(handler), STOPPED, T());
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
    for (Handler& h : stopped) post(std::move(h), STOPPED, T());
    clear();
  }

  // Drops every waiting item; waiting handlers stay.
  void clear() {
    std::deque<T> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(items_);
    // `dropped` is destroyed after the lock is released (declared before it).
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
      item = std::move(items_.front());
      items_.pop_front();
    }
    post(std::move(handler), SUCCESS, std::move(item));
  }

  void post(Handler handler, int code, T item) {
    io_.post([handler = std::move(handler), code, item = std::move(item)]() {
      handler(boost::system::error_code(code, TrelkErrorCategoryContainer::category()), item);
    });
  }

  std::deque<Handler> handlers_;
  std::deque<T> items_;
  boost::asio::io_service& io_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace trelk

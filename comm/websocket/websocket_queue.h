#pragma once
// Pairs waiting receive handlers with waiting items on an io service: the websocket
// connections' received messages and the server's accepted connections. Every handler runs
// once, posted, never inside push, asyncPop or close: with an item and "success", or with
// TrelkError 2 "stopped" and a value-initialised item once the queue is closed. A handler still
// waiting when the queue is destroyed is destroyed uncalled.
//
// Items may carry a weight (a message's length) so that a producer can refuse to let the
// waiting items grow past a limit (pushWithin).
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/fallback_connection.h"

namespace trelk {

template <typename T>
class WebsocketQueue {
 public:
  using Handler = std::function<void(const boost::system::error_code&, const T&)>;

  explicit WebsocketQueue(boost::asio::io_service& io) : io_(io) {}
  WebsocketQueue(const WebsocketQueue&) = delete;
  WebsocketQueue& operator=(const WebsocketQueue&) = delete;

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

  void asyncPop(Handler handler) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) {
        post(std::move(handler), stopped(), T());
        return;
      }
      handlers_.push_back(std::move(handler));
    }
    tryPop();
  }

  void close() {
    std::deque<Handler> failed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      closed_ = true;
      failed.swap(handlers_);
    }
    for (Handler& h : failed) post(std::move(h), stopped(), T());
    clear();
  }

  void clear() {
    std::deque<std::pair<T, size_t>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(items_);
      waitingWeight_ = 0;
    }
  }

  // The weight of the items not yet handed to a handler.
  size_t waitingWeight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingWeight_;
  }

 private:
  static boost::system::error_code stopped() {
    return trelkError(2);
  }

  void post(Handler handler, const boost::system::error_code& ec, T item) {
    boost::asio::post(io_, [handler = std::move(handler), ec, item = std::move(item)] { handler(ec, item); });
  }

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
    post(std::move(handler), trelkError(0), std::move(item));
  }

  boost::asio::io_service& io_;
  mutable std::mutex mutex_;
  std::deque<Handler> handlers_;
  std::deque<std::pair<T, size_t>> items_;
  size_t waitingWeight_ = 0;
  bool closed_ = false;
};

}  // namespace trelk

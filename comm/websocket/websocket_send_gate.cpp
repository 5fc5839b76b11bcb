#include "comm/websocket/websocket_send_gate.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <websocketpp/error.hpp>

#include "base/log.h"

namespace trelk {

namespace {
// How often a held send looks whether the buffer has drained: the library has no report of it.
constexpr auto kDrainPoll = std::chrono::milliseconds(2);
}  // namespace

boost::system::error_code websocketBadConnection() {
  return boost::system::error_code(static_cast<int>(websocketpp::error::bad_connection),
                                   boost::system::generic_category());
}

std::shared_ptr<WebsocketSendGate> WebsocketSendGate::create(boost::asio::io_service& loop,
                                                             boost::asio::io_service& pool, Buffered buffered) {
  return std::make_shared<WebsocketSendGate>(Key(), loop, pool, std::move(buffered));
}

WebsocketSendGate::WebsocketSendGate(Key, boost::asio::io_service& loop, boost::asio::io_service& pool,
                                     Buffered buffered)
    : loop_(loop), pool_(pool), buffered_(std::move(buffered)) {}

void WebsocketSendGate::send(Queue queue, Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      const boost::system::error_code error = closeError_;
      boost::asio::post(pool_, [callback, error] { callback(error); });
      return;
    }
    waiting_.push_back(std::move(callback));
  }
  auto self = shared_from_this();
  boost::asio::post(loop_, [self, queue] { self->queued(queue); });
}

void WebsocketSendGate::queued(const Queue& queue) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closed meanwhile: its callback has heard already, and nothing more is sent.
    if (closed_) return;
  }
  const boost::system::error_code error = queue();
  const bool full = !error && buffered_() > kWebsocketMaxUnsentBytes;
  std::deque<Callback> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || waiting_.empty()) return;
    Callback callback = std::move(waiting_.front());
    waiting_.pop_front();
    if (error) {
      done.push_back(std::move(callback));
    } else if (full) {
      held_.push_back(std::move(callback));
    } else {
      // Sends complete in order: those held before this one go first.
      done.swap(held_);
      done.push_back(std::move(callback));
    }
  }
  if (full) armPoll();
  complete(done, error);
}

void WebsocketSendGate::armPoll() {
  if (polling_) return;
  polling_ = true;
  auto timer = std::make_shared<boost::asio::steady_timer>(loop_, kDrainPoll);
  auto self = shared_from_this();
  timer->async_wait([self, timer](const boost::system::error_code&) {
    self->polling_ = false;
    self->poll();
  });
}

void WebsocketSendGate::poll() {
  const bool full = buffered_() > kWebsocketMaxUnsentBytes;
  std::deque<Callback> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || held_.empty()) return;
    if (!full) done.swap(held_);
  }
  if (full) {
    armPoll();
    return;
  }
  complete(done, boost::system::error_code());
}

bool WebsocketSendGate::roomForControl() const { return buffered_() <= kWebsocketMaxUnsentBytes; }

void WebsocketSendGate::close(const boost::system::error_code& error) {
  std::deque<Callback> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closeError_ = error;
    failed.swap(held_);
    for (Callback& c : waiting_) failed.push_back(std::move(c));
    waiting_.clear();
  }
  complete(failed, error);
}

bool WebsocketSendGate::answerPing(const char* owner) {
  if (roomForControl()) return true;
  if (!pongsDropped_.exchange(true)) {
    TLOG_ERROR << owner << ": more than " << kWebsocketMaxUnsentBytes
               << " bytes not yet sent, pings are left unanswered";
  }
  return false;
}

void WebsocketSendGate::complete(std::deque<Callback>& callbacks, const boost::system::error_code& error) {
  for (Callback& c : callbacks) {
    Callback callback = std::move(c);
    boost::asio::post(pool_, [callback, error] { callback(error); });
  }
}

}  // namespace trelk

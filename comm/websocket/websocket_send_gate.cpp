#include "comm/websocket/websocket_send_gate.h"

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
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

void WebsocketSendGate::send(size_t bytes, Queue queue, Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code refused;
    if (closed_) {
      refused = closeError_;
    } else if (pendingBytes_ > 0 && pendingBytes_ + bytes > kWebsocketMaxUnsentBytes) {
      // A sender that does not wait for its completions: queueing would grow without bound.
      refused = boost::asio::error::would_block;
    }
    if (refused) {
      boost::asio::post(pool_, [callback, refused] { callback(refused); });
      return;
    }
    waiting_.push_back(Pending{std::move(callback), bytes});
    pendingBytes_ += bytes;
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
  std::deque<Pending> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || waiting_.empty()) return;
    Pending sent = std::move(waiting_.front());
    waiting_.pop_front();
    if (error) {
      done.push_back(std::move(sent));
    } else if (full) {
      held_.push_back(std::move(sent));
    } else {
      // Sends complete in order: those held before this one go first.
      done.swap(held_);
      done.push_back(std::move(sent));
    }
    release(done);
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
  std::deque<Pending> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || held_.empty()) return;
    if (!full) done.swap(held_);
    release(done);
  }
  if (full) {
    armPoll();
    return;
  }
  complete(done, boost::system::error_code());
}

bool WebsocketSendGate::roomForControl() const { return buffered_() <= kWebsocketMaxUnsentBytes; }

void WebsocketSendGate::close(const boost::system::error_code& error) {
  std::deque<Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    closeError_ = error;
    failed.swap(held_);
    for (Pending& p : waiting_) failed.push_back(std::move(p));
    waiting_.clear();
    pendingBytes_ = 0;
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

void WebsocketSendGate::release(const std::deque<Pending>& sends) {
  for (const Pending& p : sends) pendingBytes_ -= p.bytes;
}

void WebsocketSendGate::complete(std::deque<Pending>& sends, const boost::system::error_code& error) {
  for (Pending& p : sends) {
    Callback callback = std::move(p.callback);
    boost::asio::post(pool_, [callback, error] { callback(error); });
  }
}

}  // namespace trelk

#include "framework/timer_channel.h"

#include <chrono>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_service_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>

#include "base/log.h"
#include "framework/automata_list.h"
#include "util/trelk_io_service.h"

TRELK_LOG_REGISTER(TIMER)

// Every operation on the timers runs on one strand, so a cancel never races with the wait it
// cancels. `done` (under the mutex) decides, once, whether a message is posted.
struct TimerChannel::State {
  State(std::shared_ptr<trelk::TrelkIoService> p, const boost::shared_ptr<AutomataList>& l)
      : pool(std::move(p)), strand(pool->getIoService()), list(l) {}

  std::shared_ptr<trelk::TrelkIoService> pool;
  boost::asio::io_service::strand strand;
  boost::weak_ptr<AutomataList> list;
  std::mutex mutex;
  std::unordered_set<boost::shared_ptr<Timer>> pending;
  bool stopped = false;
};

class TimerChannel::Timer {
 public:
  Timer(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point due,
        const boost::shared_ptr<Message>& message)
      : state_(state), timer_(state->pool->getIoService()), due_(due), message_(message) {}

  // On the strand.
  void arm(const boost::shared_ptr<Timer>& self) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (done_) return;
    }
    timer_.expires_at(due_);
    timer_.async_wait(state_->strand.wrap([self](const boost::system::error_code& ec) { self->expired(self, ec); }));
  }

  // With the state's mutex held: true when this call settled the timer.
  bool settle() {
    if (done_) return false;
    done_ = true;
    return true;
  }

  void cancelWait() { timer_.cancel(); }

 private:
  void expired(const boost::shared_ptr<Timer>& self, const boost::system::error_code& ec) {
    boost::shared_ptr<Message> message;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->pending.erase(self);
      if (!settle() || state_->stopped) return;
      message.swap(message_);
    }
    if (ec) {
      TLOG_ERROR << "Timer failed (" << ec.message() << "), message dropped: " << message->toString();
      return;
    }
    if (boost::shared_ptr<AutomataList> list = state_->list.lock()) list->sendMessage(message);
  }

  friend class TimerChannel;
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
  const std::chrono::steady_clock::time_point due_;
  boost::shared_ptr<Message> message_;
  bool done_ = false;  // under the state's mutex
};

boost::shared_ptr<TimerChannel> TimerChannel::create(const boost::shared_ptr<AutomataList>& list, size_t workers) {
  auto pool = trelk::TrelkIoService::createStarted(IO_SERVICE_NAME, workers);
  return boost::shared_ptr<TimerChannel>(new TimerChannel(std::make_shared<State>(std::move(pool), list)));
}

TimerChannel::TimerChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

TimerChannel::~TimerChannel() { stop(); }

TimerChannel::Handle TimerChannel::registerTimedMessage(int ms, const boost::shared_ptr<Message>& message) {
  if (!message) return Handle();
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  Handle timer = boost::make_shared<Timer>(state_, due, message);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) {
      TLOG_DEBUG << "Timer channel stopped, timed message refused: " << message->toString();
      return Handle();
    }
    state_->pending.insert(timer);
    // Posted under the lock, so that it cannot land after stop() has ended the timer threads.
    state_->strand.post([timer] { timer->arm(timer); });
  }
  return timer;
}

bool TimerChannel::cancel(const Handle& handle) {
  if (!handle || handle->state_ != state_) return false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!handle->settle()) return false;
    state_->pending.erase(handle);
    handle->message_.reset();
    Handle timer = handle;
    state_->strand.post([timer] { timer->cancelWait(); });
  }
  return true;
}

void TimerChannel::stop() {
  std::vector<Handle> cancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const Handle& timer : state_->pending) {
      timer->settle();
      timer->message_.reset();
      cancelled.push_back(timer);
    }
    state_->pending.clear();
    state_->strand.post([cancelled] {
      for (const Handle& timer : cancelled) timer->cancelWait();
    });
  }
  // Runs the cancellations and their handlers, then ends the timer threads.
  state_->pool->stop();
  TLOG_DEBUG << "Timer channel stopped, " << cancelled.size() << " timed message(s) cancelled";
}

bool TimerChannel::isStopped() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->stopped;
}

size_t TimerChannel::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending.size();
}

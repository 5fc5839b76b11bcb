#include "framework/timer_channel.h"

#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "base/log.h"
#include "framework/automata_list.h"
#include "util/trelk_io_service.h"

TRELK_LOG_REGISTER(TIMER)

// The clock's timers run their handlers on one strand of the pool. `done` (under the mutex)
// decides, once, whether a message is posted.
struct TimerChannel::State {
  State(std::shared_ptr<trelk::TrelkIoService> p, const boost::shared_ptr<AutomataList>& l,
        std::shared_ptr<trelk::Clock> c)
      : pool(std::move(p)), strand(boost::asio::make_strand(pool->getIoService())), list(l), clock(std::move(c)) {}

  std::shared_ptr<trelk::TrelkIoService> pool;
  trelk::SerialExecutor strand;
  boost::weak_ptr<AutomataList> list;
  const std::shared_ptr<trelk::Clock> clock;
  std::mutex mutex;
  std::unordered_set<boost::shared_ptr<Timer>> pending;
  bool stopped = false;
};

class TimerChannel::Timer {
 public:
  Timer(const std::shared_ptr<State>& state, const boost::shared_ptr<Message>& message)
      : state_(state), timer_(state->clock->makeTimer(state->strand)), message_(message) {}

  // With the state's mutex held. The handler holds the timer weakly: the pending set keeps it
  // until it runs or is cancelled.
  void arm(const boost::shared_ptr<Timer>& self, std::chrono::milliseconds delay) {
    timer_->expireAfter(delay);
    boost::weak_ptr<Timer> weak = self;
    timer_->wait([weak] {
      if (boost::shared_ptr<Timer> timer = weak.lock()) timer->expired(timer);
    });
  }

  // With the state's mutex held: true when this call settled the timer.
  bool settle() {
    if (done_) return false;
    done_ = true;
    return true;
  }

  void cancelWait() { timer_->cancel(); }

 private:
  void expired(const boost::shared_ptr<Timer>& self) {
    boost::shared_ptr<Message> message;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->pending.erase(self);
      if (!settle() || state_->stopped) return;
      message.swap(message_);
    }
    if (boost::shared_ptr<AutomataList> list = state_->list.lock()) list->sendMessage(message);
  }

  friend class TimerChannel;
  // Declared first, so that the pool outlives the clock's timer made on it.
  std::shared_ptr<State> state_;
  const std::unique_ptr<trelk::Timer> timer_;
  boost::shared_ptr<Message> message_;
  bool done_ = false;  // under the state's mutex
};

boost::shared_ptr<TimerChannel> TimerChannel::create(const boost::shared_ptr<AutomataList>& list, size_t workers,
                                                     std::shared_ptr<trelk::Clock> time) {
  auto pool = trelk::TrelkIoService::createStarted(IO_SERVICE_NAME, workers);
  if (!time) time = trelk::realClock();
  return boost::shared_ptr<TimerChannel>(new TimerChannel(std::make_shared<State>(std::move(pool), list, std::move(time))));
}

TimerChannel::TimerChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

TimerChannel::~TimerChannel() { stop(); }

TimerChannel::Handle TimerChannel::registerTimedMessage(int ms, const boost::shared_ptr<Message>& message) {
  if (!message) return Handle();
  Handle timer = boost::make_shared<Timer>(state_, message);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopped) {
    TLOG_DEBUG << "Timer channel stopped, timed message refused: " << message->toString();
    return Handle();
  }
  state_->pending.insert(timer);
  // Armed under the lock, so that stop() finds every armed timer in the pending set.
  timer->arm(timer, std::chrono::milliseconds(ms < 0 ? 0 : ms));
  return timer;
}

bool TimerChannel::cancel(const Handle& handle) {
  if (!handle || handle->state_ != state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!handle->settle()) return false;
  state_->pending.erase(handle);
  handle->message_.reset();
  handle->cancelWait();
  return true;
}

void TimerChannel::stop() {
  std::unordered_set<Handle> cancelled;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    cancelled.swap(state_->pending);
    for (const Handle& timer : cancelled) {
      timer->settle();
      timer->message_.reset();
      timer->cancelWait();
    }
  }
  // Runs what the cancellations queued, then ends the timer threads.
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

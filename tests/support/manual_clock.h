#pragma once
// A clock that moves only when the test says so. advance(ms) runs the handlers that fall due, in
// deadline order (ties in arming order), on the test's own thread, each with now() at its
// deadline; handlers armed by a handler run in the same advance when they fall due within it.
// Timers may be armed and cancelled from any thread; no handler runs under the clock's lock.
// A timer made on a serial executor has its handler run there while advance waits for it, so the
// handler never runs beside the executor's other handlers (advance must not be called on it).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/optional.hpp>

#include "util/clock.h"

namespace trelk {
namespace test {

class ManualClock : public ::trelk::Clock {
  struct State;

 public:
  // Starts at a fixed, arbitrary point far from the steady clock's epoch.
  explicit ManualClock(std::chrono::milliseconds start = std::chrono::hours(1000))
      : state_(std::make_shared<State>()) {
    state_->now = TimePoint(start);
  }

  TimePoint now() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->now;
  }

  std::unique_ptr<Timer> makeTimer() override { return std::make_unique<ManualTimer>(state_, boost::none); }
  std::unique_ptr<Timer> makeTimer(const SerialExecutor& executor) override {
    return std::make_unique<ManualTimer>(state_, executor);
  }

  // Moves now() forward by `ms`, running every handler due by then.
  void advance(int64_t ms) { advance(std::chrono::milliseconds(ms)); }
  void advance(std::chrono::milliseconds by) {
    TimePoint target;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      target = state_->now + std::max(by, std::chrono::milliseconds(0));
    }
    for (;;) {
      Timer::Handler run;
      // Held by pointer: GCC's optimiser warns falsely about a strand inside an optional here.
      std::unique_ptr<SerialExecutor> executor;
      std::vector<Timer::Handler> dropped;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        dropped.swap(state_->dropped);
        auto first = state_->queue.begin();
        if (first == state_->queue.end() || std::get<0>(first->first) > target) {
          state_->now = target;
          break;
        }
        if (std::get<0>(first->first) > state_->now) state_->now = std::get<0>(first->first);
        run = std::move(first->second.handler);
        if (first->second.executor)
          executor = std::make_unique<SerialExecutor>(*first->second.executor);
        state_->queue.erase(first);
      }
      if (executor)
        runOn(*executor, std::move(run));
      else
        run();
    }
    std::vector<Timer::Handler> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropped.swap(state_->dropped);
    }
  }
  // Runs what is due now (armed at or before now()) without moving the clock.
  void runDue() { advance(0); }

  // Handlers waiting, and the earliest deadline among them (now() when none waits).
  size_t waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.size();
  }
  TimePoint nextDeadline() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queue.empty() ? state_->now : std::get<0>(state_->queue.begin()->first);
  }
  // The arming order (rising from 1) of the latest timer armed on `thread` that still waits and
  // falls due after now, within `within`; 0 when none does. A higher one than before tells that
  // the thread armed again, e.g. its next short pause (a timer due at once is no pause).
  uint64_t lastArmedFrom(std::thread::id thread, std::chrono::milliseconds within) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    uint64_t last = 0;
    for (const auto& entry : state_->queue) {
      const TimePoint due = std::get<0>(entry.first);
      if (entry.second.armedBy == thread && due > state_->now && due <= state_->now + within) {
        last = std::max(last, std::get<1>(entry.first));
      }
    }
    return last;
  }
  // Advances to the next deadline and runs what is due there; false when nothing waits.
  bool advanceToNext() {
    TimePoint next;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->queue.empty()) return false;
      next = std::get<0>(state_->queue.begin()->first);
    }
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(next - now()));
    return true;
  }

 private:
  // (deadline, arming order, timer id) → the waiting handler.
  using Key = std::tuple<TimePoint, uint64_t, uint64_t>;
  struct Entry {
    Timer::Handler handler;
    boost::optional<SerialExecutor> executor;
    std::thread::id armedBy;
  };
  struct State {
    mutable std::mutex mutex;
    TimePoint now;
    uint64_t order = 0;
    uint64_t nextId = 0;
    std::map<Key, Entry> queue;
    // Dropped handlers wait here to be destroyed outside any timer call.
    std::vector<Timer::Handler> dropped;
  };

  // Runs the handler on the executor and returns once it has run.
  static void runOn(const SerialExecutor& executor, Timer::Handler run) {
    struct Done {
      std::mutex mutex;
      std::condition_variable cond;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    boost::asio::dispatch(executor, [done, run = std::move(run)]() mutable {
      run();
      run = nullptr;
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->cond.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    if (!done->cond.wait_for(lock, std::chrono::seconds(60), [&] { return done->done; })) {
      std::fprintf(stderr, "ManualClock: a timer's executor did not run its handler within 60 s\n");
      std::abort();
    }
  }

  class ManualTimer : public Timer {
   public:
    ManualTimer(std::shared_ptr<State> state, boost::optional<SerialExecutor> executor)
        : state_(std::move(state)), executor_(std::move(executor)) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      id_ = ++state_->nextId;
      expiry_ = state_->now;
    }
    ~ManualTimer() override { cancel(); }

    void expireAt(TimePoint deadline) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropLocked();
      expiry_ = deadline;
    }
    void expireAfter(std::chrono::milliseconds delay) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropLocked();
      expiry_ = state_->now + delay;
    }
    void wait(Handler handler) override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropLocked();
      key_ = Key(expiry_, ++state_->order, id_);
      state_->queue[key_] = Entry{std::move(handler), executor_, std::this_thread::get_id()};
      armed_ = true;
    }
    void cancel() override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropLocked();
    }
    TimePoint expiry() const override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return expiry_;
    }
    bool waiting() const override {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return armed_ && state_->queue.count(key_) != 0;
    }

   private:
    void dropLocked() {
      if (!armed_) return;
      armed_ = false;
      auto it = state_->queue.find(key_);
      if (it == state_->queue.end()) return;
      state_->dropped.push_back(std::move(it->second.handler));
      state_->queue.erase(it);
    }

    std::shared_ptr<State> state_;
    const boost::optional<SerialExecutor> executor_;
    uint64_t id_ = 0;
    TimePoint expiry_;
    Key key_;
    bool armed_ = false;
  };

  std::shared_ptr<State> state_;
};

// Runs what is due on the clock when it goes. Declared before the objects that run on the clock, it
// goes after them: a handler their close dropped holds its owner (and so the clock) until the
// clock runs again, which this does.
class ManualClockSweep {
 public:
  explicit ManualClockSweep(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}
  ~ManualClockSweep() { clock_->runDue(); }
  ManualClockSweep(const ManualClockSweep&) = delete;
  ManualClockSweep& operator=(const ManualClockSweep&) = delete;

 private:
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace test
}  // namespace trelk

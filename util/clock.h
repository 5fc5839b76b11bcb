#pragma once
// The time source handed into protocol code: a steady clock and the timers that run on it.
// Objects take a clock from whoever makes them (realClock() by default), so the tests run them on
// a manual clock (tests/support/manual_clock.h) and never wait out a constant of the code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>

namespace trelk {

// One connection's serial executor: a strand on a pool, whose handlers never run at once.
using SerialExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

// One deadline with at most one waiting handler. The handler runs once, when the deadline is
// reached; cancel(), a new expireAt() or the timer's destruction drops a waiting handler, which
// then never runs (one that has already started finishes). Handlers run on the clock's executor,
// never inside a Timer call, so the owner may hold its own lock while arming or cancelling.
// A dropped handler is destroyed on the executor too, never inside the call that dropped it (it may
// hold the last share of the timer's owner). A timer is used by one owner; its calls are safe from
// any thread.
class Timer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Handler = std::function<void()>;

  virtual ~Timer() = default;
  // Sets the deadline and drops a waiting handler. A deadline in the past is due at once.
  virtual void expireAt(TimePoint deadline) = 0;
  // expireAt(its clock's now + delay).
  virtual void expireAfter(std::chrono::milliseconds delay) = 0;
  // Waits for the current deadline; replaces a handler that is still waiting.
  virtual void wait(Handler handler) = 0;
  // Drops the waiting handler, if any; the deadline stays.
  virtual void cancel() = 0;
  virtual TimePoint expiry() const = 0;
  // A handler waits and has not been dropped or started.
  virtual bool waiting() const = 0;
};

class Clock {
 public:
  using TimePoint = Timer::TimePoint;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<Timer> makeTimer() = 0;
  // A timer whose handlers run on `executor`, one at a time with everything else on it; a dropped
  // handler is destroyed there too. The executor's pool must outlive the timer.
  virtual std::unique_ptr<Timer> makeTimer(const SerialExecutor& executor) = 0;
  // now() is the process's steady clock: a thread may wait on a condition until one of its
  // deadlines instead of arming a timer.
  virtual bool steady() const { return false; }

  // now() in milliseconds since the steady clock's epoch (the stamp the pure cores count in).
  int64_t nowMs() const;
  static TimePoint fromMs(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }
};

// Blocks the calling thread until `delay` has passed on the clock (a manual clock: until the test
// has advanced it that far).
void sleepOn(Clock& clock, std::chrono::milliseconds delay);

// The process's steady clock, with timers on the shared io-service pool (valid until that pool's
// cleanup: timers made on it must be gone by then).
std::shared_ptr<Clock> realClock();
// The steady clock with timers on the given io service, which must outlive the clock's timers.
std::shared_ptr<Clock> realClockOn(boost::asio::io_service& io);

}  // namespace trelk

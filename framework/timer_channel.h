#pragma once
// Delayed messages: each registered message is posted to the actor list when its time has come,
// unless it was cancelled or the channel stopped first. The delays run on the channel's clock, whose
// timers run on the pool "TimerChannel io service"; its workers only post messages, so no actor
// code runs there.
#include <cstddef>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "framework/message.h"
#include "util/clock.h"

class AutomataList;

class TimerChannel {
 public:
  class Timer;
  // Names one registered message; empty when nothing was registered.
  typedef boost::shared_ptr<Timer> Handle;

  static constexpr const char* IO_SERVICE_NAME = "TimerChannel io service";

  // A started channel posting to `list` with `workers` timer threads (0: one), its delays on
  // `time` (null: the real clock).
  static boost::shared_ptr<TimerChannel> create(const boost::shared_ptr<AutomataList>& list, size_t workers,
                                                std::shared_ptr<trelk::Clock> time = nullptr);
  // Stops the channel.
  ~TimerChannel();
  TimerChannel(const TimerChannel&) = delete;
  TimerChannel& operator=(const TimerChannel&) = delete;

  // Posts `message` to the actor list after `ms` milliseconds (a negative delay counts as 0).
  // An empty handle, and nothing registered, for a null message or a stopped channel.
  Handle registerTimedMessage(int ms, const boost::shared_ptr<Message>& message);
  // True when the message had not been posted yet and now never will be.
  bool cancel(const Handle& handle);
  // Cancels every pending message and ends the timer threads; later registrations are refused.
  // Idempotent.
  void stop();
  bool isStopped() const;
  // Messages registered and neither posted nor cancelled yet.
  size_t pending() const;

 private:
  struct State;
  explicit TimerChannel(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

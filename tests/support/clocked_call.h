#pragma once
// Runs a call that blocks on a manual clock (a NiceWait, sleepOn) on a thread of its own, while
// the test moves the clock on from one waiting timer's deadline to the next, until the call
// returns. The clock moves only while the call waits on it, so the call sees the same times in
// every run. Fails the test and aborts when the call has not returned after 60 s of real time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/manual_clock.h"
#include "support/thread_registry.h"

namespace trelk {
namespace test {

template <typename Call>
auto runOnManualClock(ManualClock& clock, Call call) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "runOnManualClock: the call did not return within 60 s\n");
      std::abort();
    }
    if (!clock.advanceToNext()) std::this_thread::yield();
  }
  return done.get();
}

// Runs a call that ends at a limit of its own on the clock: once the call has armed its one
// timer and `ready` holds (what the call must have done before its limit), moves the clock to a
// millisecond short of `limit` (the call must still wait), then to the limit, and returns what
// the call gave.
template <typename Call>
auto runToItsLimit(
    ManualClock& clock, std::chrono::milliseconds limit, Call call,
    const std::function<bool()>& ready = [] { return true; }) -> decltype(call()) {
  auto done = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(waitUntil([&] { return clock.waiting() == 1; })) << "the call arms its limit";
  EXPECT_TRUE(ready());
  clock.advance(limit - std::chrono::milliseconds(1));
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "ended before its limit";
  clock.advance(1);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "runToItsLimit: the call did not return within 60 s of its limit\n");
    std::abort();
  }
  return done.get();
}

// Runs `call` the same way, the clock moved in steps of `step` ms (more than the call's pauses),
// each taken once the call is back in a pause on the clock (at most 5 s after the last) or it
// returned: a call that a loaded machine keeps off the processor never finds the clock run ahead
// of it. A pause is a timer of at most kPauseMs the call arms on its own thread (a NiceWait's are
// 8 ms at most); its other timers do not count. `afterStep` runs after each step (e.g. to let
// through what the step sent).
template <typename Call>
auto runOnManualClockInSteps(ManualClock& clock, Call call, int64_t step,
                             const std::function<void()>& afterStep = {}) -> decltype(call()) {
  constexpr auto kPauseMs = std::chrono::milliseconds(8);
  std::promise<std::thread::id> started;
  std::future<std::thread::id> startedOn = started.get_future();
  auto done = std::async(std::launch::async, [&started, call = std::move(call)]() mutable {
    started.set_value(std::this_thread::get_id());
    return call();
  });
  const std::thread::id thread = startedOn.get();
  const auto returned = [&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  // The call's latest pause (the latest timer it armed) still waits, or a later one does.
  const auto untilPausedOrReturned = [&](uint64_t pause) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned() && clock.lastArmedFrom(thread, kPauseMs) < std::max<uint64_t>(pause, 1) &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  untilPausedOrReturned(0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!returned()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::fprintf(stderr, "runOnManualClockInSteps: the call did not return within 60 s\n");
      std::abort();
    }
    const uint64_t pause = clock.lastArmedFrom(thread, kPauseMs);
    clock.advance(step);
    if (afterStep) afterStep();
    untilPausedOrReturned(pause);
  }
  return done.get();
}

}  // namespace test
}  // namespace trelk

#pragma once
// Runs a call that blocks on a manual clock (a NiceWait, sleepOn) on a thread of its own, while
// the test moves the clock on from one waiting timer's deadline to the next, until the call
// returns. The clock moves only while the call waits on it, so the call sees the same times in
// every run. Fails the test and aborts when the call has not returned after 60 s of real time.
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

}  // namespace test
}  // namespace trelk

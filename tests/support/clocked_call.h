#pragma once
// Runs a call that blocks on a manual clock (a NiceWait, sleepOn) on a thread of its own, while
// the test moves the clock on from one waiting timer's deadline to the next, until the call
// returns. The clock moves only while the call waits on it, so the call sees the same times in
// every run. Fails the test and aborts when the call has not returned after 60 s of real time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/manual_clock.h"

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

}  // namespace test
}  // namespace trelk

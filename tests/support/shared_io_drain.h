#pragma once
// Waits for the shared io service and the connections' event loops to run what was posted to them: tests on the manual clock use it
// so that what a step's timers sent has been handled before time moves on.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>

#include "util/trelk_event_loops.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace test {

// Returns once every handler posted to the shared io service before the call has run: one task
// per worker is posted and each holds its worker until all of them run, which the FIFO queue
// allows only after everything posted earlier has been taken and finished. A handler may post
// another (a socket's cancellation posts to a request, which posts to its user), so this is done
// in a few rounds.
inline bool drainSharedIoOnce(int ms) {
  std::shared_ptr<TrelkIoService> pool = TrelkIoServiceSingleton::instancePtr();
  const int workers = pool->maxThreads();
  struct Barrier {
    std::mutex mutex;
    std::condition_variable cond;
    int arrived = 0;
    bool released = false;
  };
  auto barrier = std::make_shared<Barrier>();
  for (int i = 0; i < workers; ++i) {
    boost::asio::post(*pool, [barrier, workers, ms] {
      std::unique_lock<std::mutex> lock(barrier->mutex);
      ++barrier->arrived;
      barrier->cond.notify_all();
      barrier->cond.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return barrier->released || barrier->arrived == workers; });
    });
  }
  std::unique_lock<std::mutex> lock(barrier->mutex);
  const bool all = barrier->cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return barrier->arrived == workers; });
  barrier->released = true;
  barrier->cond.notify_all();
  return all;
}

// Each round drains the pool, then the connections' event loops (a connection's work runs on
// its loop and posts to the pool, and the other way round).
inline bool drainSharedIo(int rounds = 3, int ms = 5000) {
  for (int i = 0; i < rounds; ++i) {
    if (!drainSharedIoOnce(ms)) return false;
    if (!TrelkEventLoops::drain(ms)) return false;
  }
  return true;
}

}  // namespace test
}  // namespace trelk

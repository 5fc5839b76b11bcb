#pragma once
// The connections' event loops: a process-wide set of single-threaded io services
// ("TrelkEventLoop_<i>", one worker each). A connection takes one loop for its life: its socket,
// its timers and every handler of it run on that loop's one thread, so a received datagram is
// decrypted, handed to its stream and acknowledged without waking another thread.
//
// The set is made on first use with the count that use asks for (0 or below: one loop per core)
// and keeps that count until cleanup() (TrelkIoServiceSingleton::cleanup() cleans the loops up
// first, so everything that resets the pool resets the loops too). After cleanup() a loop runs
// nothing more; an object bound to one (a framing, its UDP carrier) keeps a share() of it, so its
// strand, socket and timers can still be destroyed safely when it outlives the set.
//
// A handler on a loop must not block waiting for anything that runs on the same loop: nothing
// else of that loop runs meanwhile. Blocking calls of a connection ask onLoop() first and fail
// instead of waiting there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "util/trelk_io_service.h"

namespace trelk {

class TrelkEventLoops {
 public:
  // The loops one per core gives on this machine (at least 1).
  static size_t defaultCount();

  // The largest count a setting may ask for; a count outside 1 to kMostLoops means one per core.
  static constexpr int64_t kMostLoops = 1024;

  // The next loop in turn; makes and starts the set with `count` loops when there is none.
  static boost::asio::io_context& pick(int count);
  // The same as a share that keeps the loop's io service alive (never null): what a connection
  // binds itself to. `configured` is the count a setting gives (see kMostLoops).
  static std::shared_ptr<TrelkIoService> pickShared(int64_t configured);
  // A share of the loop `io` of the current set, which keeps its io service alive; null when `io`
  // is not one of them.
  static std::shared_ptr<TrelkIoService> share(boost::asio::io_context& io);
  // The loops of the current set (0 when none is made).
  static size_t size();
  // True when the calling thread is the worker running `io` (a loop or any other io service).
  static bool onLoop(boost::asio::io_context& io);
  // True when the calling thread is the worker of one of the loops.
  static bool onAnyLoop();
  // Shuts every loop down and joins it, then drops its queued handlers and pending operations
  // uncalled (what they hold goes now, even where a share keeps the loop); the next pick makes a
  // new set. Must not run on a loop.
  static void cleanup();

  // Returns once every loop has run what was posted to it before the call, or false after `ms`
  // milliseconds (tests wait so for a connection's work to be done). Must not run on a loop.
  static bool drain(int ms);

 private:
  // At exit: the loops finish what is queued and are joined before the set lets them go, so a
  // loop an object still shares is never destroyed by its own worker.
  struct JoinAtExit {
    ~JoinAtExit();
  };

  static const std::shared_ptr<TrelkIoService>& pickLocked(int count);

  static std::mutex mutex_;
  static std::vector<std::shared_ptr<TrelkIoService>> loops_;
  static JoinAtExit joinAtExit_;  // defined after loops_: destroyed before it
  static size_t next_;
};

}  // namespace trelk

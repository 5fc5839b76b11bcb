#pragma once
// The thread that runs a websocket endpoint's loop, and the calls handed to it. The library's
// endpoint and connections are not thread-safe: once the loop runs, every call that changes them
// is made on the loop thread. `onLoop` tells whether the caller is that thread (the manager knows
// its loop's id).
//
// Posted tasks hold the endpoint weakly: a task left in the endpoint's own queue must not keep
// the endpoint. A task the loop never runs (the loop has ended) is dropped with the endpoint.
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <websocketpp/logger/levels.hpp>

namespace trelk {

// How long a caller waits for a call it hands to the loop thread, whose handlers are all short.
constexpr auto kLoopCallTime = std::chrono::seconds(5);
// How long a stop lets close frames already queued leave before it ends the loop.
constexpr auto kCloseFlushTime = boost::chrono::milliseconds(1000);

// Sets up the endpoint's logging (the library's own lines on stdout only with stdoutLogging) and
// transport and runs its loop on a new thread, which holds a share of the endpoint until the loop
// ends. Until then the caller is the endpoint's only user. Throws what the library or the thread
// throws.
template <class Endpoint>
boost::shared_ptr<boost::thread> startLoop(const boost::shared_ptr<Endpoint>& ep,
                                           bool stdoutLogging) {
  ep->clear_access_channels(websocketpp::log::alevel::all);
  ep->clear_error_channels(websocketpp::log::elevel::all);
  if (stdoutLogging) {
    ep->set_access_channels(websocketpp::log::alevel::all);
    ep->set_error_channels(websocketpp::log::elevel::all);
  }
  ep->init_asio();
  ep->start_perpetual();
  return boost::make_shared<boost::thread>([ep] { ep->run(); });
}

// Runs `task(endpoint)` at once on the loop thread, otherwise posts it there.
template <class Endpoint, class Task>
void dispatchOnLoop(bool onLoop, const boost::shared_ptr<Endpoint>& ep, Task task) {
  if (onLoop) {
    task(*ep);
    return;
  }
  const boost::weak_ptr<Endpoint> weak = ep;
  boost::asio::post(ep->get_io_service(), [weak, task] {
    if (const auto e = weak.lock()) task(*e);
  });
}

// Runs `task(endpoint)` on the loop thread and waits for it at most kLoopCallTime; false when it
// has not run within that time (it may still run later: it must not hold the caller's stack).
template <class Endpoint, class Task>
[[nodiscard]] bool runOnLoop(bool onLoop, const boost::shared_ptr<Endpoint>& ep, Task task) {
  if (onLoop) {
    task(*ep);
    return true;
  }
  const auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  const boost::weak_ptr<Endpoint> weak = ep;
  boost::asio::post(ep->get_io_service(), [weak, task, done] {
    if (const auto e = weak.lock()) task(*e);
    done->set_value();
  });
  return ran.wait_for(kLoopCallTime) == std::future_status::ready;
}

// Ends the loop: asked on the loop thread (from a handler), it ends when that handler returns;
// otherwise it is waited for, and past kCloseFlushTime stopped where it is. Callers take turns.
template <class Endpoint>
void endLoop(bool onLoop, Endpoint& ep, boost::thread& loop) {
  if (onLoop) {
    ep.stop();
    return;
  }
  if (!loop.joinable()) return;
  if (!loop.try_join_for(kCloseFlushTime)) {
    ep.stop();
    loop.join();
  }
}

// For the owner's destructor: a loop still running is stopped where it is and joined, or let go
// of when this is its own thread (its share keeps the endpoint until it has ended).
template <class Endpoint>
void abandonLoop(Endpoint* ep, boost::thread& loop) {
  if (!loop.joinable()) return;
  if (ep) ep->stop();
  if (loop.get_id() == boost::this_thread::get_id()) {
    loop.detach();
  } else {
    loop.join();
  }
}

}  // namespace trelk

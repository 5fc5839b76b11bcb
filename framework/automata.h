#pragma once
// The base of every actor. The actor list's workers hand an actor its messages one at a time:
// `event` always runs with the actor's recursive mutex held, so an actor's own state needs no
// other lock against its events. Work that reaches the actor from other threads (io handlers,
// callers' threads) takes the same mutex through mutex().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "framework/automata_id.h"
#include "framework/message.h"

class Application;

class Automata {
 public:
  typedef std::chrono::steady_clock Clock;

  // `application` owns the actor and outlives it; it may be null for an actor that runs on a
  // bare actor list.
  Automata(Application* application, const AutomataId& id);
  virtual ~Automata();
  Automata(const Automata&) = delete;
  Automata& operator=(const Automata&) = delete;

  // Releases what the actor holds. The framework calls it exactly once, with the mutex held:
  // when the application stops, or when garbage collection removes the actor. An actor still in
  // an event when the stop gives up waiting is closed by its worker once that event ends. After
  // it the actor gets no more events.
  virtual void close() {}

  // Handles one message; the mutex is held.
  virtual void event(const boost::shared_ptr<Message>& message) = 0;

  // The garbage-collection tick of the root actor (RootAutomata). Any other actor that gets one
  // ignores it.
  virtual void eventGarbageCollect(const boost::shared_ptr<Message>& message);

  // The actor's line in the actor list's dump.
  virtual std::string toString() const;

  const AutomataId& getAutomataId() const { return id_; }
  Application* getApplication() const { return application_; }
  boost::recursive_mutex& mutex() { return mutex_; }

  // Closes the actor unless it is closed already; true when this call closed it. An actor that
  // has finished its work may call it on itself: the next collection then removes it.
  bool closeAutomata();
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

  // Persistent actors (and root actors) are never collected, however long they are idle.
  void setPersistent(bool persistent) { persistent_.store(persistent, std::memory_order_relaxed); }
  bool isPersistent() const { return persistent_.load(std::memory_order_relaxed); }

  // Idle time in milliseconds after which collection closes the actor; 0 (the default) means
  // the configured `maxAutomataIdleTime`.
  void setMaxIdleTime(int ms) { maxIdleMs_.store(ms < 0 ? 0 : ms, std::memory_order_relaxed); }
  int maxIdleTime() const { return maxIdleMs_.load(std::memory_order_relaxed); }

  // When the actor last finished an event (or was made).
  Clock::time_point lastActivity() const;
  // What an event did is seen by whoever has seen it counted here.
  uint64_t handledMessages() const { return handled_.load(std::memory_order_acquire); }
  // Dispatches that found the actor busy and re-posted the message.
  uint64_t blockedMessages() const { return blocked_.load(std::memory_order_relaxed); }

 private:
  friend class AutomataList;

  // With the mutex held: runs the handler for `message`, catching what it throws.
  void deliver(const boost::shared_ptr<Message>& message);
  void countBlocked() { blocked_.fetch_add(1, std::memory_order_relaxed); }
  // Messages queued, re-posted or being handled for this actor: while any, it is not idle.
  // Counted as two totals, so that senders and workers each write a cache line of their own.
  void countSent() { sent_.fetch_add(1, std::memory_order_relaxed); }
  void countDone() { done_.fetch_add(1, std::memory_order_release); }
  // Read done first: a message counted before this call and not yet done is always seen.
  uint64_t pendingMessages() const {
    const uint64_t done = done_.load(std::memory_order_acquire);
    return sent_.load(std::memory_order_acquire) - done;
  }

  Application* const application_;
  const AutomataId id_;
  boost::recursive_mutex mutex_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> persistent_{false};
  std::atomic<int> maxIdleMs_{0};
  std::atomic<Clock::rep> lastActivity_;
  std::atomic<uint64_t> handled_{0};
  std::atomic<uint64_t> blocked_{0};
  // Set by a stop that has taken the actor out of its list; whoever holds the mutex next closes.
  std::atomic<bool> closeRequested_{false};
  // True while the actor is in its list's map; changed under the list's lock.
  std::atomic<bool> listed_{false};
  // Written by the workers as each message's hold ends.
  std::atomic<uint64_t> done_{0};
  // sent_ is written by every sender: kept off the cache lines of what the workers write, here
  // and in a derived actor's own members after it.
  char paddingBefore_[64] = {};
  std::atomic<uint64_t> sent_{0};
  char paddingAfter_[64] = {};
};

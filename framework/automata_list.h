#pragma once
// The actors of one application by id, and the one blocking queue through which every message
// reaches them. A pool of plain worker threads pops the queue (a lone worker takes everything
// queued at once and handles it in order); for each message a worker finds the target actor
// and runs its event with the actor's mutex held. A worker that finds the actor busy does not
// wait: it counts the message as blocked and has the timer channel post it again 10 ms later,
// so one slow actor never holds up the others. Messages that overtake the re-posted
// one meanwhile are handled first: one sender's messages to a busy actor may be handled out of
// the order they were sent in.
//
// A message whose target does not exist goes, once, to its redirect id instead; when that actor
// does not exist either (always so for the empty id), the message is dropped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/value.h>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "framework/automata.h"
#include "framework/automata_id.h"
#include "framework/message.h"
#include "framework/message_queue.h"

class TimerChannel;

class AutomataList : public boost::enable_shared_from_this<AutomataList> {
 public:
  typedef Automata::Clock Clock;

  // Delay after which a message for a busy actor is dispatched again.
  static constexpr int BUSY_REPOST_MS = 10;
  // How long a stop waits in all for busy actors' mutexes before leaving their close to them.
  static constexpr int CLOSE_WAIT_MS = 2000;

  // `workers` threads pop the queue once started (at least one).
  static boost::shared_ptr<AutomataList> create(const std::string& name, int workers);
  // Only runs once no worker is left: the workers hold the list until stop() ends them.
  ~AutomataList();
  AutomataList(const AutomataList&) = delete;
  AutomataList& operator=(const AutomataList&) = delete;

  // Registers an actor under its id. False, and the actor is not registered, for a null actor,
  // the empty id, an id already taken, or a stopped list.
  bool insertAutomata(const boost::shared_ptr<Automata>& automata);
  // The registered actor of that id, or null.
  boost::shared_ptr<Automata> findAutomata(const AutomataId& id) const;
  size_t size() const;

  // Queues the message for dispatch; ignored once the list has stopped. A message handed over
  // as a temporary moves into the queue without a change to its reference count.
  void sendMessage(const boost::shared_ptr<Message>& message) { sendMessage(boost::shared_ptr<Message>(message)); }
  void sendMessage(boost::shared_ptr<Message>&& message);

  // The channel that re-posts messages for busy actors. Without one, a worker waits for a busy
  // actor instead.
  void setTimerChannel(const boost::shared_ptr<TimerChannel>& timerChannel);

  // Starts the workers; false when already started or stopped.
  bool start();
  // The first call drops what is queued, ends the workers' queue, takes every actor out of the
  // list and closes each once, with its mutex held; later calls do nothing. Workers finish the
  // event they run. An actor still busy after CLOSE_WAIT_MS in all is closed by its worker when
  // that event ends. Safe on a worker (from inside an event).
  void stop();
  // Waits for every worker except the calling thread to end, then lets go of the actors the
  // stop kept for the messages those workers still held. Call after stop().
  void join();
  bool isStopped() const;
  // True on one of this list's workers.
  bool isWorkerThread() const;

  // Removes closed actors and closes and removes actors idle for longer than their limit
  // (their own, else `defaultMaxIdleMs`) at time `now`. Persistent actors stay; so does an
  // actor with messages queued, re-posted or in hand, and one whose mutex is held. Each removed
  // actor that was not closed is closed once, with its mutex held. Returns how many actors were
  // removed.
  size_t collectGarbage(Clock::time_point now, int defaultMaxIdleMs);

  // One object per actor in id order: "aid", "info", "blocked_messages", "handled_messages".
  Json::Value dumpAsJson() const;

  const std::string& name() const { return name_; }
  int workers() const { return workerCount_; }

 private:
  AutomataList(const std::string& name, int workers);

  // One message's hold on the pending count of the actor it was counted for: taken at send,
  // ended when the hold is released or destroyed, wherever the message ends (handled, dropped,
  // refused by a stopping queue or timer channel). It does not own the actor: the list keeps
  // every actor that it has counted messages for until their holds have ended (see draining_),
  // so senders and workers do not share the actor's reference count.
  class PendingHold {
   public:
    PendingHold() = default;
    // Counts one more pending message for `automata` (none for null).
    explicit PendingHold(Automata* automata);
    ~PendingHold() { release(); }
    PendingHold(PendingHold&& other) noexcept : automata_(other.automata_) { other.automata_ = nullptr; }
    PendingHold& operator=(PendingHold&& other) noexcept;
    PendingHold(const PendingHold&) = delete;
    PendingHold& operator=(const PendingHold&) = delete;

    Automata* get() const { return automata_; }
    explicit operator bool() const { return automata_ != nullptr; }
    void release();

   private:
    Automata* automata_ = nullptr;  // not owned
  };
  // What the queue holds: a message and the hold its send took.
  struct Queued {
    boost::shared_ptr<Message> message;
    PendingHold hold;
  };
  // A message for a busy actor while it waits in the timer channel, with its hold.
  class Reposted;

  void work();
  // Dispatches and then lets go of the message and its hold; never throws.
  void run(Queued& queued);
  void dispatch(Queued& queued);
  // Hands the message to the timer channel for a later try; false, and the message stays in
  // `queued`, when there is no channel.
  bool repostLater(Queued& queued);
  // The message's actor, by the rule dispatch follows: its destination, else its redirect id.
  // With mutex_ held (shared is enough); an empty pointer when there is none.
  const boost::shared_ptr<Automata>& targetLocked(const Message& message) const;
  // The list's own reference to an actor that a hold counts for (mutex_ held, shared is enough).
  boost::shared_ptr<Automata> ownerLocked(Automata* counted) const;
  // Takes an actor out of the map's view (mutex_ held alone) and keeps it while messages still
  // hold its count.
  void retireLocked(const boost::shared_ptr<Automata>& automata);
  // Moves the retired actors whose holds have all ended into `out`, to be let go of outside
  // the lock (mutex_ held alone).
  void dropRetiredLocked(std::vector<boost::shared_ptr<Automata>>& out);
  // Closes an actor whose stop is waiting for it, when its mutex is free now.
  static void closeIfRequested(Automata& automata);
  std::vector<boost::shared_ptr<Automata>> snapshot() const;

  const std::string name_;
  const int workerCount_;

  // Guards the map, the flags and the timer channel. Every send looks its actor up, and so does
  // a dispatch whose counted actor has left the map: lookups share the lock; changes take it
  // alone.
  mutable std::shared_mutex mutex_;
  std::unordered_map<AutomataId, boost::shared_ptr<Automata>, AutomataId::Hash> automatas_;
  // Actors out of the map whose count some message still holds; they stay until it ends.
  std::vector<boost::shared_ptr<Automata>> draining_;
  boost::weak_ptr<TimerChannel> timerChannel_;
  bool started_ = false;
  std::atomic<bool> stopped_{false};

  std::mutex threadsMutex_;
  std::vector<std::unique_ptr<boost::thread>> threads_;

  // Last, so that it goes first: what it still holds counts for actors in draining_.
  BasicMessageQueue<Queued> queue_;
};

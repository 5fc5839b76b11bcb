#pragma once
// An application of the actor framework: its actors in one actor list served by a worker pool,
// a timer channel, and the network channels through which its actors reach peers.
//
// Life: constructed → initialise() (once) → run() → stop() (first call only) → destroyed.
// Subclasses fill the initialisation slots: they create their root actor and their channels.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "framework/automata.h"
#include "framework/callback_receiver.h"
#include "framework/network_channel.h"
#include "util/clock.h"

class AutomataList;
class TimerChannel;

class Application {
 public:
  enum class State { CREATED, INITIALISED, INIT_FAILED, RUNNING, STOPPED };
  static const char* stateName(State state);

  // `workers` actor worker threads (at least one); `callbackReceiver` may be null and is not
  // owned. The timer channel's delays run on `time` (null: the real clock); the actor list's
  // reposts for busy actors always run on the real clock.
  Application(const std::string& name, int workers, trelk::CallbackReceiver* callbackReceiver,
              std::shared_ptr<trelk::Clock> time = nullptr);

 protected:
  // Initialisation slots, run by initialise in this order with the timer channel made between
  // initRootAutomata and initChannels. A false result fails initialise with the code in `err`.
  virtual bool initPre(int& err);
  virtual bool initRootAutomata(int& err);
  virtual bool initChannels(int& err);
  virtual bool initPost(int& err);

 public:
  // Stops the application (when no stop ran yet) and waits for its workers.
  virtual ~Application();

  // The first call stops the actor list, which closes every actor, then stops the timer
  // channel, stops and closes each channel, and waits for the workers; later calls return at
  // once. From inside an actor it does not wait for its own worker, which ends after the event;
  // waitUntilStopped or the destructor joins it. `internal` tells whether the application stops
  // itself (for the log).
  virtual void stop(bool internal);

  // Runs once: makes the actor list, initPre, initRootAutomata, makes the timer channel,
  // initChannels, initPost. The first failing step fails it with its code in `err` (0 on
  // success). A later call repeats the first one's result; after a stop it fails with
  // INITIALIZATION_ERROR (2000024).
  bool initialise(int& err);
  // Runs every channel, then starts the actor workers. False unless initialised and not yet
  // running or stopped.
  bool run();
  // Blocks until a stop has completed and every worker has ended (except the calling one, when
  // called from inside an actor).
  void waitUntilStopped();

  // Registers an actor in the actor list; false when stopped, not initialised, or refused by
  // the list (empty or taken id).
  bool addAutomata(const boost::shared_ptr<Automata>& automata);
  // Adds a channel to the set that run and stop serve; false when null or stopped. A channel
  // already in the set stays there once.
  bool addChannel(const boost::shared_ptr<NetworkChannel>& channel);

  // The channel through which actors send UDP datagrams.
  void setNetworkChannel(const boost::shared_ptr<NetworkChannel>& channel);
  boost::shared_ptr<NetworkChannel> getNetworkChannel() const;

  // Made by initialise and kept until destruction; null before.
  const boost::shared_ptr<AutomataList>& getAutomataList() const { return automataList_; }
  const boost::shared_ptr<TimerChannel>& getTimerChannel() const { return timerChannel_; }

  const std::string& getName() const { return name_; }
  int workers() const { return workers_; }
  trelk::CallbackReceiver* getCallbackReceiver() const { return callbackReceiver_; }
  State state() const;
  bool isStopped() const { return stopRequested_.load(std::memory_order_acquire); }

 private:
  void setState(State next);
  std::vector<boost::shared_ptr<NetworkChannel>> channels() const;

  const std::string name_;
  const int workers_;
  trelk::CallbackReceiver* const callbackReceiver_;
  const std::shared_ptr<trelk::Clock> time_;

  boost::shared_ptr<AutomataList> automataList_;
  boost::shared_ptr<TimerChannel> timerChannel_;
  // The actor list's busy reposts: timerChannel_ itself unless it runs on a clock of its own.
  boost::shared_ptr<TimerChannel> repostChannel_;

  // Held by initialise, run and stop, so that they follow each other.
  std::recursive_mutex lifecycleMutex_;
  std::atomic<bool> stopRequested_{false};
  int initError_ = 0;

  mutable std::mutex stateMutex_;
  std::condition_variable stateChanged_;
  State state_ = State::CREATED;

  mutable std::mutex channelsMutex_;
  std::vector<boost::shared_ptr<NetworkChannel>> channels_;
  boost::shared_ptr<NetworkChannel> networkChannel_;
};

std::ostream& operator<<(std::ostream& os, Application::State state);

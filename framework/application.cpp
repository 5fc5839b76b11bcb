#include "framework/application.h"

#include <exception>
#include <functional>
#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/automata_list.h"
#include "framework/timer_channel.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(APP)

namespace {
constexpr int INITIALIZATION_ERROR = trelk::Event::INITIALIZATION_ERROR;
}  // namespace

const char* Application::stateName(State state) {
  switch (state) {
    case State::CREATED: return "CREATED";
    case State::INITIALISED: return "INITIALISED";
    case State::INIT_FAILED: return "INIT_FAILED";
    case State::RUNNING: return "RUNNING";
    case State::STOPPED: return "STOPPED";
  }
  return "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, Application::State state) { return os << Application::stateName(state); }

Application::Application(const std::string& name, int workers, trelk::CallbackReceiver* callbackReceiver,
                         std::shared_ptr<trelk::Clock> time)
    : name_(name), workers_(workers < 1 ? 1 : workers), callbackReceiver_(callbackReceiver), time_(std::move(time)) {}

Application::~Application() {
  Application::stop(true);
  if (automataList_) automataList_->join();
}

bool Application::initPre(int&) { return true; }
bool Application::initRootAutomata(int&) { return true; }
bool Application::initChannels(int&) { return true; }
bool Application::initPost(int&) { return true; }

Application::State Application::state() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

void Application::setState(State next) {
  State previous;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    previous = state_;
    state_ = next;
  }
  stateChanged_.notify_all();
  TLOG_INFO << "Application " << name_ << ": " << previous << " ==> " << next;
}

bool Application::initialise(int& err) {
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycleMutex_);
  const State current = state();
  if (current != State::CREATED || isStopped()) {
    if (current == State::STOPPED || isStopped()) {
      err = INITIALIZATION_ERROR;
      TLOG_ERROR << "Application " << name_ << " has stopped and cannot be initialised";
      return false;
    }
    err = initError_;
    return current != State::INIT_FAILED;
  }

  err = 0;
  struct Step {
    const char* name;
    std::function<bool(int&)> run;
  };
  const Step steps[] = {
      {"actor list",
       [this](int&) {
         automataList_ = AutomataList::create(name_, workers_);
         return true;
       }},
      {"initPre", [this](int& e) { return initPre(e); }},
      {"initRootAutomata", [this](int& e) { return initRootAutomata(e); }},
      {"timer channel",
       [this](int&) {
         const int threads = trelk::Configuration::instance->timerWorkers(false);
         timerChannel_ = TimerChannel::create(automataList_, threads < 1 ? 1 : size_t(threads), time_);
         // A busy actor's message comes back after a few real milliseconds whatever the clock:
         // on a manual clock it would wait for the test to move time.
         repostChannel_ =
             time_ && !time_->steady() ? TimerChannel::create(automataList_, 1) : timerChannel_;
         automataList_->setTimerChannel(repostChannel_);
         return true;
       }},
      {"initChannels", [this](int& e) { return initChannels(e); }},
      {"initPost", [this](int& e) { return initPost(e); }},
  };
  for (const Step& step : steps) {
    bool ok = false;
    try {
      ok = step.run(err);
    } catch (const std::exception& e) {
      TLOG_ERROR << "Exception in initialisation step " << step.name << " of " << name_ << ": " << e.what();
    } catch (...) {
      TLOG_ERROR << "Unknown exception in initialisation step " << step.name << " of " << name_;
    }
    if (ok && isStopped()) {
      // Stopped by the step itself: what follows would start parts that nothing stops.
      ok = false;
      err = INITIALIZATION_ERROR;
    }
    if (!ok) {
      if (err == 0) err = INITIALIZATION_ERROR;
      initError_ = err;
      TLOG_ERROR << "Application " << name_ << ": initialisation step " << step.name << " failed with " << err;
      if (!isStopped()) setState(State::INIT_FAILED);
      return false;
    }
  }
  setState(State::INITIALISED);
  return true;
}

bool Application::run() {
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycleMutex_);
  if (state() != State::INITIALISED || isStopped()) {
    TLOG_ERROR << "Application " << name_ << " cannot run in state " << state();
    return false;
  }
  for (const auto& channel : channels()) {
    try {
      channel->run();
    } catch (const std::exception& e) {
      TLOG_ERROR << "Exception while running a channel of " << name_ << ": " << e.what();
    }
  }
  automataList_->start();
  setState(State::RUNNING);
  return true;
}

void Application::stop(bool internal) {
  // Decided without any lock, so that a second stop from inside an actor returns at once even
  // while the first one waits for the workers.
  if (stopRequested_.exchange(true, std::memory_order_acq_rel)) return;
  std::lock_guard<std::recursive_mutex> lifecycle(lifecycleMutex_);
  TLOG_INFO << "Stopping application " << name_ << (internal ? " (internal)" : "");

  if (automataList_) automataList_->stop();
  if (timerChannel_) timerChannel_->stop();
  if (repostChannel_) repostChannel_->stop();
  // Taken after the stop flag is set: addChannel refuses from here on.
  for (const auto& channel : channels()) {
    try {
      channel->stop();
      channel->close();
    } catch (const std::exception& e) {
      TLOG_ERROR << "Exception while stopping a channel of " << name_ << ": " << e.what();
    }
  }
  if (automataList_) automataList_->join();
  setState(State::STOPPED);
}

void Application::waitUntilStopped() {
  {
    std::unique_lock<std::mutex> lock(stateMutex_);
    stateChanged_.wait(lock, [this] { return state_ == State::STOPPED; });
  }
  if (automataList_) automataList_->join();
}

bool Application::addAutomata(const boost::shared_ptr<Automata>& automata) {
  if (isStopped() || !automataList_) return false;
  return automataList_->insertAutomata(automata);
}

bool Application::addChannel(const boost::shared_ptr<NetworkChannel>& channel) {
  if (!channel) return false;
  std::lock_guard<std::mutex> lock(channelsMutex_);
  if (isStopped()) return false;
  for (const auto& c : channels_)
    if (c == channel) return true;
  channels_.push_back(channel);
  return true;
}

void Application::setNetworkChannel(const boost::shared_ptr<NetworkChannel>& channel) {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  networkChannel_ = channel;
}

boost::shared_ptr<NetworkChannel> Application::getNetworkChannel() const {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  return networkChannel_;
}

std::vector<boost::shared_ptr<NetworkChannel>> Application::channels() const {
  std::lock_guard<std::mutex> lock(channelsMutex_);
  return channels_;
}

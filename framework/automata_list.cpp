#include "framework/automata_list.h"

#include <algorithm>
#include <exception>

#include <boost/thread/locks.hpp>
#include <json/value.h>

#include "base/log.h"
#include "framework/timer_channel.h"

TRELK_LOG_REGISTER(AUTOMATLST)

namespace {
// The list whose worker runs on this thread, if any.
thread_local const AutomataList* t_workerOf = nullptr;
}  // namespace

constexpr int AutomataList::BUSY_REPOST_MS;

boost::shared_ptr<AutomataList> AutomataList::create(const std::string& name, int workers) {
  return boost::shared_ptr<AutomataList>(new AutomataList(name, workers));
}

AutomataList::AutomataList(const std::string& name, int workers)
    : name_(name), workerCount_(workers < 1 ? 1 : workers), queue_(name + " automata list") {}

AutomataList::~AutomataList() {
  stop();
  // The last worker may be the thread that drops the list: it is ending and cannot join itself.
  for (auto& t : threads_) {
    if (t->get_id() == boost::this_thread::get_id())
      t->detach();
    else if (t->joinable())
      t->join();
  }
}

bool AutomataList::insertAutomata(const boost::shared_ptr<Automata>& automata) {
  if (!automata) return false;
  const AutomataId& id = automata->getAutomataId();
  if (id.isEmpty()) {
    TLOG_ERROR << "Automata with the empty id not inserted";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    TLOG_DEBUG << "Automata " << id << " not inserted: list " << name_ << " has stopped";
    return false;
  }
  if (!automatas_.emplace(id, automata).second) {
    TLOG_ERROR << "Automata " << id << " not inserted: the id is taken";
    return false;
  }
  TLOG_TRACE << "Inserted automata " << id;
  return true;
}

boost::shared_ptr<Automata> AutomataList::findAutomata(const AutomataId& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = automatas_.find(id);
  return it == automatas_.end() ? boost::shared_ptr<Automata>() : it->second;
}

size_t AutomataList::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return automatas_.size();
}

void AutomataList::sendMessage(const boost::shared_ptr<Message>& message) {
  if (!message) return;
  if (stopped_.load(std::memory_order_acquire)) {
    TLOG_TRACE << "List " << name_ << " has stopped, message dropped: " << message->toString();
    return;
  }
  queue_.push(message);
}

void AutomataList::setTimerChannel(const boost::shared_ptr<TimerChannel>& timerChannel) {
  std::lock_guard<std::mutex> lock(mutex_);
  timerChannel_ = timerChannel;
}

bool AutomataList::start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopped_) return false;
    started_ = true;
  }
  std::lock_guard<std::mutex> lock(threadsMutex_);
  for (int i = 0; i < workerCount_; ++i) {
    // The worker keeps the list alive while it runs and lets go of it before the thread ends,
    // so the thread object that the list holds does not hold the list in turn.
    boost::shared_ptr<AutomataList> self = shared_from_this();
    try {
      threads_.emplace_back(new boost::thread([self]() mutable {
        boost::shared_ptr<AutomataList> keep;
        keep.swap(self);
        keep->work();
      }));
    } catch (const std::exception& e) {
      TLOG_ERROR << "Could not start worker " << i << " of automata list " << name_ << ": " << e.what();
    }
  }
  TLOG_INFO << "Automata list " << name_ << " started " << threads_.size() << " worker(s)";
  return !threads_.empty();
}

void AutomataList::stop() {
  std::vector<boost::shared_ptr<Automata>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    closing.reserve(automatas_.size());
    for (auto& entry : automatas_) closing.push_back(entry.second);
    automatas_.clear();
  }
  queue_.clear();
  queue_.stop();
  // Closed outside the map's lock: an actor's close may still use the list.
  for (auto& automata : closing) automata->closeAutomata();
  TLOG_INFO << "Automata list " << name_ << " stopped, closed " << closing.size() << " automata(s)";
}

void AutomataList::join() {
  std::vector<boost::thread*> others;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (auto& t : threads_)
      if (t->get_id() != boost::this_thread::get_id()) others.push_back(t.get());
  }
  for (boost::thread* t : others)
    if (t->joinable()) t->join();
}

bool AutomataList::isStopped() const { return stopped_.load(std::memory_order_acquire); }

bool AutomataList::isWorkerThread() const { return t_workerOf == this; }

void AutomataList::work() {
  t_workerOf = this;
  while (boost::optional<boost::shared_ptr<Message>> message = queue_.pop_move()) {
    try {
      dispatch(*message);
    } catch (const std::exception& e) {
      TLOG_ERROR << "Exception while dispatching " << describeMessage(**message) << ": " << e.what();
    } catch (...) {
      TLOG_ERROR << "Unknown exception while dispatching " << describeMessage(**message);
    }
  }
  t_workerOf = nullptr;
}

void AutomataList::dispatch(const boost::shared_ptr<Message>& message) {
  boost::shared_ptr<Automata> automata = findAutomata(message->getAutomataId());
  if (!automata) {
    const AutomataId& zink = message->getZink();
    if (!zink.isEmpty() && zink != message->getAutomataId()) automata = findAutomata(zink);
    if (!automata) {
      TLOG_DEBUG << "No automata for message, dropped: " << message->toString();
      return;
    }
    TLOG_TRACE << "Message redirected to " << zink << ": " << message->toString();
  }

  boost::unique_lock<boost::recursive_mutex> lock(automata->mutex(), boost::try_to_lock);
  if (!lock.owns_lock()) {
    automata->countBlocked();
    if (repostLater(message)) return;
    lock.lock();
  }
  if (automata->isClosed()) {
    TLOG_DEBUG << "Automata " << automata->getAutomataId() << " is closed, message dropped: " << message->toString();
    return;
  }
  automata->deliver(message);
  message->setExecuted();
}

bool AutomataList::repostLater(const boost::shared_ptr<Message>& message) {
  boost::shared_ptr<TimerChannel> timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer = timerChannel_.lock();
  }
  if (!timer) return false;
  TLOG_TRACE << "Automata busy, message re-posted in " << BUSY_REPOST_MS << " ms: " << message->toString();
  // A stopped timer channel means the application is stopping: the message goes with it.
  timer->registerTimedMessage(BUSY_REPOST_MS, message);
  return true;
}

size_t AutomataList::collectGarbage(Clock::time_point now, int defaultMaxIdleMs) {
  std::vector<std::pair<boost::shared_ptr<Automata>, boost::unique_lock<boost::recursive_mutex>>> idle;
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = automatas_.begin(); it != automatas_.end();) {
      const boost::shared_ptr<Automata>& automata = it->second;
      if (automata->isPersistent()) {
        ++it;
        continue;
      }
      if (automata->isClosed()) {
        TLOG_DEBUG << "Removing closed automata " << it->first;
        it = automatas_.erase(it);
        ++removed;
        continue;
      }
      const int limit = automata->maxIdleTime() != 0 ? automata->maxIdleTime() : defaultMaxIdleMs;
      if (now - automata->lastActivity() <= std::chrono::milliseconds(limit)) {
        ++it;
        continue;
      }
      // Never waits: a held mutex means the actor is at work, so it is not idle.
      boost::unique_lock<boost::recursive_mutex> busy(automata->mutex(), boost::try_to_lock);
      if (!busy.owns_lock()) {
        ++it;
        continue;
      }
      idle.emplace_back(automata, std::move(busy));
      it = automatas_.erase(it);
    }
  }
  for (auto& entry : idle) {
    TLOG_DEBUG << "Removing idle automata " << entry.first->getAutomataId();
    entry.first->closeAutomata();
    ++removed;
  }
  return removed;
}

std::vector<boost::shared_ptr<Automata>> AutomataList::snapshot() const {
  std::vector<boost::shared_ptr<Automata>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(automatas_.size());
    for (auto& entry : automatas_) out.push_back(entry.second);
  }
  std::sort(out.begin(), out.end(), [](const boost::shared_ptr<Automata>& a, const boost::shared_ptr<Automata>& b) {
    return a->getAutomataId() < b->getAutomataId();
  });
  return out;
}

Json::Value AutomataList::dumpAsJson() const {
  Json::Value out(Json::arrayValue);
  // toString may take the actor's mutex: built outside the map's lock.
  for (const auto& automata : snapshot()) {
    Json::Value entry(Json::objectValue);
    entry["aid"] = automata->getAutomataId().toString();
    entry["info"] = automata->toString();
    entry["blocked_messages"] = Json::UInt64(automata->blockedMessages());
    entry["handled_messages"] = Json::UInt64(automata->handledMessages());
    out.append(entry);
  }
  return out;
}

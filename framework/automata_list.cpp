#include "framework/automata_list.h"

#include <algorithm>
#include <exception>

#include <json/value.h>
#include <boost/thread/locks.hpp>

#include "base/log.h"
#include "framework/timer_channel.h"

TRELK_LOG_REGISTER(AUTOMATLST)

namespace {
// The list whose worker runs on this thread, if any.
thread_local const AutomataList* t_workerOf = nullptr;
}  // namespace

constexpr int AutomataList::BUSY_REPOST_MS;
constexpr int AutomataList::CLOSE_WAIT_MS;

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
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (stopped_) {
    TLOG_DEBUG << "Automata " << id << " not inserted: list " << name_ << " has stopped";
    return false;
  }
  if (!automatas_.emplace(id, automata).second) {
    TLOG_ERROR << "Automata " << id << " not inserted: the id is taken";
    return false;
  }
  automata->listed_.store(true, std::memory_order_release);
  TLOG_TRACE << "Inserted automata " << id;
  return true;
}

boost::shared_ptr<Automata> AutomataList::findAutomata(const AutomataId& id) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = automatas_.find(id);
  return it == automatas_.end() ? boost::shared_ptr<Automata>() : it->second;
}

size_t AutomataList::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return automatas_.size();
}

void AutomataList::sendMessage(const boost::shared_ptr<Message>& message) {
  if (!message) return;
  if (stopped_.load(std::memory_order_acquire)) {
    TLOG_TRACE << "List " << name_ << " has stopped, message dropped: " << message->toString();
    return;
  }
  {
    // Counted under the map's lock, so a collection (which takes it alone) sees either the
    // count or no actor at all. A re-posted message still holds its count.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    std::lock_guard<std::mutex> counting(message->countMutex_);
    if (message->countedFor_.expired()) {
      boost::shared_ptr<Automata> target = targetLocked(*message);
      if (target) {
        target->pending_.fetch_add(1);
        message->countedFor_ = target;
      }
    }
  }
  // A stop between the check above and here refuses it: the hold ends with it.
  if (!queue_.push(message)) releasePending(message);
}

boost::shared_ptr<Automata> AutomataList::targetLocked(const Message& message) const {
  auto it = automatas_.find(message.getAutomataId());
  if (it != automatas_.end()) return it->second;
  const AutomataId& zink = message.getZink();
  if (zink.isEmpty() || zink == message.getAutomataId()) return boost::shared_ptr<Automata>();
  it = automatas_.find(zink);
  return it == automatas_.end() ? boost::shared_ptr<Automata>() : it->second;
}

boost::shared_ptr<Automata> AutomataList::countedTarget(Message& message) {
  std::lock_guard<std::mutex> counting(message.countMutex_);
  return message.countedFor_.lock();
}

void AutomataList::releasePending(const boost::shared_ptr<Message>& message) {
  boost::shared_ptr<Automata> counted;
  {
    std::lock_guard<std::mutex> counting(message->countMutex_);
    counted = message->countedFor_.lock();
    message->countedFor_.reset();
  }
  if (counted) counted->pending_.fetch_sub(1);
}

void AutomataList::closeIfRequested(Automata& automata) {
  if (!automata.closeRequested_.load() || automata.isClosed()) return;
  boost::unique_lock<boost::recursive_mutex> lock(automata.mutex(), boost::try_to_lock);
  if (lock.owns_lock()) automata.closeAutomata();
}

void AutomataList::setTimerChannel(const boost::shared_ptr<TimerChannel>& timerChannel) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  timerChannel_ = timerChannel;
}

bool AutomataList::start() {
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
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
      TLOG_ERROR << "Could not start worker " << i << " of automata list " << name_ << ": "
                 << e.what();
    }
  }
  TLOG_INFO << "Automata list " << name_ << " started " << threads_.size() << " worker(s)";
  return !threads_.empty();
}

void AutomataList::stop() {
  std::vector<boost::shared_ptr<Automata>> closing;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    closing.reserve(automatas_.size());
    for (auto& entry : automatas_) {
      entry.second->listed_.store(false, std::memory_order_release);
      closing.push_back(entry.second);
    }
    automatas_.clear();
  }
  queue_.clear();
  queue_.stop();
  // Closed outside the map's lock (an actor's close may still use the list) but under each
  // actor's own: close never overlaps an event. The mutex is recursive, so a stop from inside
  // an event closes that actor too. The wait is bounded; a worker still in an event afterwards
  // sees the request when it lets go of the actor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MS);
  for (auto& automata : closing) {
    automata->closeRequested_.store(true);
    boost::unique_lock<boost::recursive_mutex> lock(automata->mutex(), boost::defer_lock);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline) {
      boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    }
    if (lock.owns_lock()) {
      automata->closeAutomata();
    } else {
      TLOG_WARN << "Automata " << automata->getAutomataId()
                << " still busy at stop: closed when its event ends";
    }
  }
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
  boost::shared_ptr<Message> message;
  while (queue_.pop(message)) {
    try {
      dispatch(message);
    } catch (const std::exception& e) {
      TLOG_ERROR << "Exception while dispatching " << describeMessage(*message) << ": " << e.what();
    } catch (...) {
      TLOG_ERROR << "Unknown exception while dispatching " << describeMessage(*message);
    }
    message.reset();
  }
  t_workerOf = nullptr;
}

void AutomataList::dispatch(const boost::shared_ptr<Message>& message) {
  // Whatever happens to the message here, its hold on the actor ends, unless it is re-posted.
  struct Release {
    AutomataList& list;
    const boost::shared_ptr<Message>& message;
    bool keep;
    ~Release() {
      if (!keep) list.releasePending(message);
    }
  } release{*this, message, false};

  // The actor counted at send is the one a lookup would find while it is still listed under
  // the destination id; otherwise (gone, or the message was counted for its redirect id, whose
  // destination may exist by now) the map decides.
  boost::shared_ptr<Automata> automata = countedTarget(*message);
  if (!automata || automata->getAutomataId() != message->getAutomataId() ||
      !automata->listed_.load(std::memory_order_acquire)) {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    automata = targetLocked(*message);
  }
  if (!automata) {
    TLOG_DEBUG << "No automata for message, dropped: " << message->toString();
    return;
  }
  if (automata->getAutomataId() != message->getAutomataId())
    TLOG_TRACE << "Message redirected to " << message->getZink() << ": " << message->toString();

  {
    boost::unique_lock<boost::recursive_mutex> lock(automata->mutex(), boost::try_to_lock);
    if (!lock.owns_lock()) {
      automata->countBlocked();
      if (repostLater(message, release.keep)) return;
      lock.lock();
    }
    if (automata->isClosed()) {
      TLOG_DEBUG << "Automata " << automata->getAutomataId()
                 << " is closed, message dropped: " << message->toString();
      return;
    }
    automata->deliver(message);
    message->setExecuted();
    if (automata->closeRequested_.load()) automata->closeAutomata();
  }
  // A stop that gave up waiting while this worker held the mutex leaves the close to it.
  closeIfRequested(*automata);
}

bool AutomataList::repostLater(const boost::shared_ptr<Message>& message, bool& registered) {
  boost::shared_ptr<TimerChannel> timer;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    timer = timerChannel_.lock();
  }
  if (!timer) return false;
  TLOG_TRACE << "Automata busy, message re-posted in " << BUSY_REPOST_MS
             << " ms: " << message->toString();
  // A stopped timer channel means the application is stopping: the message goes with it.
  registered = static_cast<bool>(timer->registerTimedMessage(BUSY_REPOST_MS, message));
  return true;
}

size_t AutomataList::collectGarbage(Clock::time_point now, int defaultMaxIdleMs) {
  std::vector<std::pair<boost::shared_ptr<Automata>, boost::unique_lock<boost::recursive_mutex>>>
      idle;
  size_t removed = 0;
  {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    for (auto it = automatas_.begin(); it != automatas_.end();) {
      const boost::shared_ptr<Automata>& automata = it->second;
      if (automata->isPersistent()) {
        ++it;
        continue;
      }
      if (automata->isClosed()) {
        TLOG_DEBUG << "Removing closed automata " << it->first;
        automata->listed_.store(false, std::memory_order_release);
        it = automatas_.erase(it);
        ++removed;
        continue;
      }
      // Read before the activity time: the handler's last activity is then seen too.
      if (automata->pending_.load() > 0) {
        ++it;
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
      automata->listed_.store(false, std::memory_order_release);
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
    std::shared_lock<std::shared_mutex> lock(mutex_);
    out.reserve(automatas_.size());
    for (auto& entry : automatas_) out.push_back(entry.second);
  }
  std::sort(out.begin(), out.end(),
            [](const boost::shared_ptr<Automata>& a, const boost::shared_ptr<Automata>& b) {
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

#include "framework/automata_list.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <json/value.h>
#include <boost/make_shared.hpp>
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

AutomataList::PendingHold::PendingHold(Automata* automata) : automata_(automata) {
  if (automata_) automata_->countSent();
}

AutomataList::PendingHold& AutomataList::PendingHold::operator=(PendingHold&& other) noexcept {
  if (this != &other) {
    release();
    automata_ = other.automata_;
    other.automata_ = nullptr;
  }
  return *this;
}

void AutomataList::PendingHold::release() {
  if (!automata_) return;
  // The last use of the actor through this hold: once every hold has ended, the list may let go.
  Automata* automata = automata_;
  automata_ = nullptr;
  automata->countDone();
}

// The timer channel may outlive the list: the wrapper owns the actor its hold counts for.
class AutomataList::Reposted : public Message {
 public:
  Reposted(Queued&& queued, boost::shared_ptr<Automata> counted)
      : Message(queued.message->getAutomataId(), queued.message->getZink()),
        message(std::move(queued.message)),
        hold(std::move(queued.hold)),
        counted_(std::move(counted)) {
    reposted_ = true;
  }
  ~Reposted() override { hold.release(); }
  bool isExecuted() const override { return message->isExecuted(); }
  std::string toString() const override { return message->toString(); }

  boost::shared_ptr<Message> message;
  PendingHold hold;

 private:
  const boost::shared_ptr<Automata> counted_;
};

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

void AutomataList::sendMessage(boost::shared_ptr<Message>&& message) {
  if (!message) return;
  if (stopped_.load(std::memory_order_acquire)) {
    TLOG_TRACE << "List " << name_ << " has stopped, message dropped: " << message->toString();
    return;
  }
  Queued queued;
  if (message->reposted_) {
    // Back from the timer channel: the message still holds the count it took when first sent.
    Reposted& reposted = static_cast<Reposted&>(*message);
    queued.message = reposted.message;
    queued.hold = std::move(reposted.hold);
  } else {
    queued.message = std::move(message);
  }
  {
    // Counted under the map's lock, so a collection (which takes it alone) sees either the
    // count or no actor at all. A hold on an actor that has left the list counts anew.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (!queued.hold || !queued.hold.get()->listed_.load(std::memory_order_relaxed))
      queued.hold = PendingHold(targetLocked(*queued.message).get());
  }
  // A stop between the check above and here refuses it: the hold ends with it.
  (void)queue_.push(std::move(queued));
}

const boost::shared_ptr<Automata>& AutomataList::targetLocked(const Message& message) const {
  static const boost::shared_ptr<Automata> none;
  auto it = automatas_.find(message.getAutomataId());
  if (it != automatas_.end()) return it->second;
  const AutomataId& zink = message.getZink();
  if (zink.isEmpty() || zink == message.getAutomataId()) return none;
  it = automatas_.find(zink);
  return it == automatas_.end() ? none : it->second;
}

boost::shared_ptr<Automata> AutomataList::ownerLocked(Automata* counted) const {
  if (!counted) return boost::shared_ptr<Automata>();
  auto it = automatas_.find(counted->getAutomataId());
  if (it != automatas_.end() && it->second.get() == counted) return it->second;
  for (const auto& automata : draining_)
    if (automata.get() == counted) return automata;
  return boost::shared_ptr<Automata>();
}

void AutomataList::retireLocked(const boost::shared_ptr<Automata>& automata) {
  automata->listed_.store(false, std::memory_order_release);
  if (automata->pendingMessages() > 0) draining_.push_back(automata);
}

void AutomataList::dropRetiredLocked(std::vector<boost::shared_ptr<Automata>>& out) {
  auto done = std::stable_partition(draining_.begin(), draining_.end(),
                                    [](const boost::shared_ptr<Automata>& automata) {
                                      return automata->pendingMessages() > 0;
                                    });
  std::move(done, draining_.end(), std::back_inserter(out));
  draining_.erase(done, draining_.end());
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
      // Every one is kept for now: what the workers hold is counted later, below.
      entry.second->listed_.store(false, std::memory_order_release);
      draining_.push_back(entry.second);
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
  std::vector<boost::shared_ptr<Automata>> done;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  dropRetiredLocked(done);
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
  if (!isStopped()) return;
  std::vector<boost::shared_ptr<Automata>> done;
  if (isWorkerThread()) {
    // This worker may still hold messages: only what nothing counts for any more goes.
    std::lock_guard<std::shared_mutex> lock(mutex_);
    dropRetiredLocked(done);
    return;
  }
  // No worker is left, and the queue is empty unless none ever ran: what still counts for a
  // retired actor now is a re-post in the timer channel, which owns that actor itself.
  queue_.clear();
  std::lock_guard<std::shared_mutex> lock(mutex_);
  done.swap(draining_);
}

bool AutomataList::isStopped() const { return stopped_.load(std::memory_order_acquire); }

bool AutomataList::isWorkerThread() const { return t_workerOf == this; }

void AutomataList::work() {
  t_workerOf = this;
  if (workerCount_ == 1) {
    // A lone worker takes everything queued at once: it would handle it in that order anyway.
    std::vector<Queued> taken;
    while (queue_.popAll(taken)) {
      for (Queued& queued : taken) {
        // What was taken with the queue's content goes with it when the list stops.
        if (stopped_.load(std::memory_order_acquire)) {
          queued.hold.release();
          queued.message.reset();
          continue;
        }
        run(queued);
      }
    }
  } else {
    Queued queued;
    while (queue_.pop(queued)) run(queued);
  }
  t_workerOf = nullptr;
}

void AutomataList::run(Queued& queued) {
  // A failed re-post has let go of the message already.
  auto describe = [&queued] {
    return queued.message ? describeMessage(*queued.message) : std::string("a re-posted message");
  };
  try {
    dispatch(queued);
  } catch (const std::exception& e) {
    TLOG_ERROR << "Exception while dispatching " << describe() << ": " << e.what();
  } catch (...) {
    TLOG_ERROR << "Unknown exception while dispatching " << describe();
  }
  // Whatever happened to the message, its hold ends here unless the re-post took it along.
  queued.hold.release();
  queued.message.reset();
}

void AutomataList::dispatch(Queued& queued) {
  const Message& message = *queued.message;
  // The actor counted at send is the one a lookup would find while it is still listed under
  // the destination id; otherwise (gone, or the message was counted for its redirect id, whose
  // destination may exist by now) the map decides.
  Automata* automata = queued.hold.get();
  boost::shared_ptr<Automata> found;
  if (!automata || automata->getAutomataId() != message.getAutomataId() ||
      !automata->listed_.load(std::memory_order_acquire)) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      found = targetLocked(message);
    }
    automata = found.get();
  }
  if (!automata) {
    TLOG_DEBUG << "No automata for message, dropped: " << message.toString();
    return;
  }
  if (automata->getAutomataId() != message.getAutomataId())
    TLOG_TRACE << "Message redirected to " << message.getZink() << ": " << message.toString();

  {
    boost::unique_lock<boost::recursive_mutex> lock(automata->mutex(), boost::try_to_lock);
    if (!lock.owns_lock()) {
      automata->countBlocked();
      if (repostLater(queued)) return;
      lock.lock();
    }
    if (automata->isClosed()) {
      TLOG_DEBUG << "Automata " << automata->getAutomataId()
                 << " is closed, message dropped: " << message.toString();
      return;
    }
    automata->deliver(queued.message);
    queued.message->setExecuted();
    if (automata->closeRequested_.load()) automata->closeAutomata();
  }
  // A stop that gave up waiting while this worker held the mutex leaves the close to it.
  closeIfRequested(*automata);
}

bool AutomataList::repostLater(Queued& queued) {
  boost::shared_ptr<TimerChannel> timer;
  boost::shared_ptr<Automata> counted;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    timer = timerChannel_.lock();
    if (timer) counted = ownerLocked(queued.hold.get());
  }
  if (!timer) return false;
  TLOG_TRACE << "Automata busy, message re-posted in " << BUSY_REPOST_MS
             << " ms: " << queued.message->toString();
  // The wrapper takes the hold along; a stopped timer channel means the application is
  // stopping: the message goes with it, and so does its hold.
  boost::shared_ptr<Message> reposted = boost::make_shared<Reposted>(std::move(queued), std::move(counted));
  (void)timer->registerTimedMessage(BUSY_REPOST_MS, reposted);
  return true;
}

size_t AutomataList::collectGarbage(Clock::time_point now, int defaultMaxIdleMs) {
  std::vector<std::pair<boost::shared_ptr<Automata>, boost::unique_lock<boost::recursive_mutex>>>
      idle;
  size_t removed = 0;
  // Let go of outside the lock: an actor's destructor may use the list.
  std::vector<boost::shared_ptr<Automata>> removedActors;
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
        retireLocked(automata);
        removedActors.push_back(automata);
        it = automatas_.erase(it);
        ++removed;
        continue;
      }
      // Read before the activity time: the handler's last activity is then seen too.
      if (automata->pendingMessages() > 0) {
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
      retireLocked(automata);
      idle.emplace_back(automata, std::move(busy));
      it = automatas_.erase(it);
    }
    dropRetiredLocked(removedActors);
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

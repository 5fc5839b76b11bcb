#include "util/topic/trelk_topic_service.h"

#include <exception>

#include <boost/make_shared.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "base/concurrent_queue_boost.h"
#include "base/log.h"
#include "base/trelkthreadcache.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
// How long the destruction waits for the notifier to leave.
constexpr int kStopWaitMs = 7000;
}  // namespace

// What the notifier thread uses; shared with it so that a notifier outliving its service (a
// listener stuck past the destruction's wait) never touches freed state.
class TopicCore {
 public:
  typedef std::set<boost::shared_ptr<ITrelkTopicListener>, boost::owner_less<boost::shared_ptr<ITrelkTopicListener>>>
      Listeners;

  TopicCore() : queue("TopicService") {}

  void run(const std::string& name);
  void sendNotification(const std::string& topic, const std::string& message);
  bool stopRequested() {
    boost::mutex::scoped_lock lock(stateMutex);
    return stopFlag;
  }

  std::map<std::string, Listeners> listeners;
  boost::mutex listenersMutex;
  concurrent_queue_boost<boost::shared_ptr<TrelkNotification>> queue;
  boost::mutex stateMutex;
  boost::condition_variable stoppedCond;
  bool stopFlag = false;       // under stateMutex
  bool threadStopped = false;  // under stateMutex
};

void TopicCore::run(const std::string& name) {
  TrelkThreadCache_RegisterCurrentThread(name.c_str());
  try {
    while (!stopRequested()) {
      boost::shared_ptr<TrelkNotification> next;
      bool got;
      {
        // Waiting for work is no interruption point: a stop takes effect after the next
        // notification, and only a listener's own interruption point ends the thread early.
        boost::this_thread::disable_interruption noInterrupt;
        got = queue.pop(next);
      }
      if (!got) break;
      if (next) sendNotification(next->topic, next->message);
    }
  } catch (const boost::thread_interrupted&) {
    TLOG_TRACE << "Notifier thread was interrupted";
  } catch (...) {
    TLOG_WARN << "Run-away exception in notifier thread";
  }
  TLOG_TRACE << "Notifier thread stops";
  {
    boost::mutex::scoped_lock lock(stateMutex);
    threadStopped = true;
    stoppedCond.notify_all();
  }
  TrelkThreadCache_UnregisterCurrentThread();
}

void TopicCore::sendNotification(const std::string& topic, const std::string& message) {
  TLOG_TRACE << "Issuing notification on topic [" << topic << "]: [" << message << "]";
  boost::mutex::scoped_lock lock(listenersMutex);
  size_t count = 0;
  auto it = listeners.find(topic);
  if (it != listeners.end()) {
    for (const auto& listener : it->second) {
      ++count;
      // One failing listener must not cost the others, or later notifications, their delivery.
      try {
        listener->receiveNotification(topic, message);
      } catch (const boost::thread_interrupted&) {
        throw;
      } catch (const std::exception& e) {
        TLOG_WARN << "Listener on topic [" << topic << "] failed: " << e.what();
      } catch (...) {
        TLOG_WARN << "Listener on topic [" << topic << "] failed with an unknown exception";
      }
    }
  }
  TLOG_TRACE << "Issued " << count << " notification(s) on topic [" << topic << "] with data [" << message << "]";
}

// ---------------------------------------------------------------------------------------------
// TrelkTopicServiceImpl

TrelkTopicServiceImpl::TrelkTopicServiceImpl() : core_(boost::make_shared<TopicCore>()) {
  boost::shared_ptr<TopicCore> core = core_;
  thread_.start_thread("TopicNotifier", [core](const std::string& name) { core->run(name); });
}

TrelkTopicServiceImpl::~TrelkTopicServiceImpl() {
  {
    boost::mutex::scoped_lock lock(core_->stateMutex);
    core_->stopFlag = true;
  }
  thread_.interrupt();
  core_->queue.stop();
  bool stopped = false;
  if (thread_.joinable()) {
    boost::mutex::scoped_lock lock(core_->stateMutex);
    stopped = core_->stoppedCond.wait_for(lock, boost::chrono::milliseconds(kStopWaitMs),
                                          [this] { return core_->threadStopped; });
  }
  if (stopped) {
    // It only unregisters from here on; bounded all the same.
    thread_.try_join_for(boost::posix_time::milliseconds(kStopWaitMs), nullptr);
  } else if (thread_.joinable()) {
    TLOG_WARN << "Notifier thread did not stop in time; it goes on without the topic service";
  }
}

bool TrelkTopicServiceImpl::subscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener) {
  if (!listener) return true;
  boost::mutex::scoped_lock lock(core_->listenersMutex);
  core_->listeners[topic].insert(listener);
  return true;
}

bool TrelkTopicServiceImpl::unsubscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener) {
  boost::mutex::scoped_lock lock(core_->listenersMutex);
  auto it = core_->listeners.find(topic);
  if (it == core_->listeners.end()) return true;
  it->second.erase(listener);
  if (it->second.empty()) core_->listeners.erase(it);
  return true;
}

void TrelkTopicServiceImpl::notify(const std::string& topic, const std::string& message) {
  boost::shared_ptr<TrelkNotification> n = boost::make_shared<TrelkNotification>();
  n->topic = topic;
  n->message = message;
  core_->queue.push(n);
}

void TrelkTopicServiceImpl::stop() {
  {
    boost::mutex::scoped_lock lock(core_->stateMutex);
    core_->stopFlag = true;
  }
  thread_.interrupt();
}

bool TrelkTopicServiceImpl::stopRequested() { return core_->stopRequested(); }

// ---------------------------------------------------------------------------------------------
// TrelkTopicService

TrelkTopicService::TrelkTopicService() : impl_(new TrelkTopicServiceImpl()) {}

TrelkTopicService::~TrelkTopicService() { delete impl_; }

bool TrelkTopicService::subscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener) {
  return impl_->subscribe(topic, listener);
}

bool TrelkTopicService::unsubscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener) {
  return impl_->unsubscribe(topic, listener);
}

void TrelkTopicService::notify(const std::string& topic, const std::string& message) { impl_->notify(topic, message); }

}  // namespace trelk

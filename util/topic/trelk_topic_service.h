#pragma once
// Process-wide publish and subscribe by topic name. notify() queues a notification and returns at
// once; the one thread "TopicNotifier" delivers each notification, in the order of the notify
// calls, to every listener subscribed to its topic when the notification is taken from the queue.
//
// Listeners run on that thread with the subscription lock held: a listener must not subscribe or
// unsubscribe (directly or through what it calls) and should return quickly. A listener that
// throws is logged and skipped; delivery goes on.
#include <atomic>
#include <map>
#include <set>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "base/trelkthreadbasic.h"
#include "util/trelk_singleton.h"

namespace trelk {

class ITrelkTopicListener : public boost::enable_shared_from_this<ITrelkTopicListener> {
 public:
  virtual void receiveNotification(const std::string& topic, const std::string& message) = 0;
  virtual ~ITrelkTopicListener() {}
};

struct TrelkNotification {
  std::string topic;
  std::string message;
};

class TopicCore;

class TrelkTopicServiceImpl {
 public:
  // Starts the notifier thread.
  TrelkTopicServiceImpl();
  // Stops the notifier and waits for it about 7 s at most; a notifier still busy then keeps the
  // state it uses alive and goes on without an owner.
  ~TrelkTopicServiceImpl();
  TrelkTopicServiceImpl(const TrelkTopicServiceImpl&) = delete;
  TrelkTopicServiceImpl& operator=(const TrelkTopicServiceImpl&) = delete;

  // Both return true in every case. A listener subscribed twice to one topic is held once; a null
  // listener is not subscribed.
  bool subscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener);
  bool unsubscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener);
  void notify(const std::string& topic, const std::string& message);

  // A final request to end the delivery loop. A notifier waiting for work ends only after the
  // next notification, which it still delivers.
  void stop();
  bool stopRequested();

 private:
  boost::shared_ptr<TopicCore> core_;
  TrelkBasicThread thread_;
};

class TrelkTopicService : public Singleton<TrelkTopicService> {
 public:
  TrelkTopicService();
  virtual ~TrelkTopicService();

  bool subscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener);
  bool unsubscribe(const std::string& topic, boost::shared_ptr<ITrelkTopicListener> listener);
  void notify(const std::string& topic, const std::string& message);

 private:
  TrelkTopicServiceImpl* impl_;
};

}  // namespace trelk

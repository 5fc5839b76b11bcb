/*
 * Keeps a chain of one-shot timer messages going, each of which triggers one collection of the
 * application's actors. initGarbageCollection registers the first tick; eventGarbageCollect
 * collects and registers the next. The actor list and timer channel are fetched from the
 * application anew each time.
 */
#include "framework/root_automata.h"

#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/automata_list.h"
#include "framework/garbage_collect_message.h"
#include "framework/timer_channel.h"

TRELK_LOG_REGISTER(AUTOMATA)

RootAutomata::RootAutomata(Application* application, const AutomataId& id) : Automata(application, id) {
  setPersistent(true);
}

RootAutomata::~RootAutomata() {}

bool RootAutomata::initGarbageCollection() {
  if (!scheduleNextCollection()) {
    TLOG_ERROR << "Could not start the garbage collection of root automata " << getAutomataId();
    return false;
  }
  TLOG_DEBUG << "Garbage collection started by root automata " << getAutomataId();
  return true;
}

void RootAutomata::eventGarbageCollect(const boost::shared_ptr<Message>&) {
  const size_t removed = internalCleanup();
  if (removed != 0) TLOG_DEBUG << "Garbage collection removed " << removed << " automata(s)";
  // Registered only after the collection, so the interval counts from its end and slow collections
  // do not pile up ticks. If registering fails, no further tick follows.
  scheduleNextCollection();
}

size_t RootAutomata::internalCleanup() {
  Application* application = getApplication();
  boost::shared_ptr<AutomataList> list = application ? application->getAutomataList() : nullptr;
  if (!list) return 0;
  return list->collectGarbage(Clock::now(), trelk::Configuration::instance->maxAutomataIdleTime(false));
}

bool RootAutomata::scheduleNextCollection() {
  Application* application = getApplication();
  boost::shared_ptr<TimerChannel> timer = application ? application->getTimerChannel() : nullptr;
  if (!timer || !application->getAutomataList()) return false;
  int interval = trelk::Configuration::instance->automataCleanUpInterval(false);
  // A period of 0 or less would collect without pause.
  if (interval < 1) interval = trelk::Configuration::instance->automataCleanUpInterval(true);
  // A stopped timer channel returns an empty handle, which becomes false here.
  return static_cast<bool>(
      timer->registerTimedMessage(interval, boost::make_shared<GarbageCollectMessage>(getAutomataId())));
}

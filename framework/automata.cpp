#include "framework/automata.h"

#include <exception>

#include "base/log.h"
#include "framework/garbage_collect_message.h"

TRELK_LOG_REGISTER(AUTOMATA)

Automata::Automata(Application* application, const AutomataId& id)
    : application_(application), id_(id), lastActivity_(Clock::now().time_since_epoch().count()) {}

Automata::~Automata() {}

void Automata::eventGarbageCollect(const boost::shared_ptr<Message>& message) {
  TLOG_DEBUG << "Garbage collection tick for non-root automata " << id_ << " ignored: " << message->toString();
}

std::string Automata::toString() const { return "Automata " + id_.toString(); }

bool Automata::closeAutomata() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
  try {
    close();
  } catch (const std::exception& e) {
    TLOG_ERROR << "Exception while closing automata " << id_ << ": " << e.what();
  } catch (...) {
    TLOG_ERROR << "Unknown exception while closing automata " << id_;
  }
  return true;
}

Automata::Clock::time_point Automata::lastActivity() const {
  return Clock::time_point(Clock::duration(lastActivity_.load(std::memory_order_relaxed)));
}

void Automata::deliver(const boost::shared_ptr<Message>& message) {
  try {
    if (dynamic_cast<const GarbageCollectMessage*>(message.get()))
      eventGarbageCollect(message);
    else
      event(message);
  } catch (const std::exception& e) {
    TLOG_ERROR << "Exception in automata " << id_ << " handling " << describeMessage(*message) << ": " << e.what();
  } catch (...) {
    TLOG_ERROR << "Unknown exception in automata " << id_ << " handling " << describeMessage(*message);
  }
  lastActivity_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  handled_.fetch_add(1, std::memory_order_release);
}

#pragma once
// The base of an application's root actor. The root is never collected; it runs the periodic
// garbage collection of the application's other actors: every `automataCleanUpInterval` ms a
// tick on the timer channel makes it remove closed actors and close and remove those idle for
// longer than their limit (`maxAutomataIdleTime` unless the actor sets its own).
#include "framework/automata.h"

class RootAutomata : public Automata {
 public:
  // `application` must not be null: its actor list and timer channel serve the collection.
  RootAutomata(Application* application, const AutomataId& id);
  ~RootAutomata() override;

  // Starts the periodic collection; false when the application has no actor list or timer
  // channel yet, or its timer channel has stopped. Call it once, after initialisation.
  bool initGarbageCollection();

  // One collection, then the next tick is registered.
  void eventGarbageCollect(const boost::shared_ptr<Message>& message) override;

 protected:
  // Collects the application's actors now; returns how many were removed.
  virtual size_t internalCleanup();

 private:
  bool scheduleNextCollection();
};

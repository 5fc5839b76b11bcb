#include "util/object_tracker.h"

#include <atomic>

namespace trelk {

namespace {
// Made on first use; the handler is read and replaced atomically, as objects are made on every
// thread.
std::shared_ptr<ObjectTrackerHandler>& holder() {
  static std::shared_ptr<ObjectTrackerHandler> handler;
  return handler;
}
// Whether a handler may be installed: objects made while none is pay one relaxed load, not the
// lock behind an atomic shared_ptr load.
std::atomic<bool> installed{false};
}  // namespace

std::shared_ptr<ObjectTrackerHandler> ObjectTrackerSingleton::handler() {
  return std::atomic_load(&holder());
}

void ObjectTrackerSingleton::setHandler(std::shared_ptr<ObjectTrackerHandler> handler) {
  const bool any = static_cast<bool>(handler);
  std::atomic_store(&holder(), std::move(handler));
  installed.store(any, std::memory_order_release);
}

ObjectTracker::ObjectTracker(const std::string& name) : name_(name) {
  if (!installed.load(std::memory_order_acquire)) return;
  if (std::shared_ptr<ObjectTrackerHandler> h = ObjectTrackerSingleton::handler()) {
    handler_ = h;
    h->objectCreated(this);
  }
}

ObjectTracker::ObjectTracker(const ObjectTracker& other) : ObjectTracker(other.name_) {}

ObjectTracker::~ObjectTracker() {
  if (std::shared_ptr<ObjectTrackerHandler> h = handler_.lock()) h->objectDestroyed(this);
}

}  // namespace trelk

#include "util/object_tracker.h"

namespace trelk {

namespace {
// Made on first use; the handler is read and replaced atomically, as objects are made on every
// thread.
std::shared_ptr<ObjectTrackerHandler>& holder() {
  static std::shared_ptr<ObjectTrackerHandler> handler;
  return handler;
}
}  // namespace

std::shared_ptr<ObjectTrackerHandler> ObjectTrackerSingleton::handler() {
  return std::atomic_load(&holder());
}

void ObjectTrackerSingleton::setHandler(std::shared_ptr<ObjectTrackerHandler> handler) {
  std::atomic_store(&holder(), std::move(handler));
}

ObjectTracker::ObjectTracker(const std::string& name) : name_(name) {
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

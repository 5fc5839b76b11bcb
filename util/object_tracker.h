#pragma once
// A member by which a class names its instances for diagnostics. When a tracking handler is
// installed at the time an object is made, the handler hears of the object's creation and, if
// it is still alive then, of its destruction.
#include <memory>
#include <string>

namespace trelk {

class ObjectTracker;

class ObjectTrackerHandler {
 public:
  virtual ~ObjectTrackerHandler() = default;
  virtual void objectCreated(ObjectTracker* tracker) = 0;
  virtual void objectDestroyed(ObjectTracker* tracker) = 0;
};

// The process-wide hook; empty unless a handler is installed.
class ObjectTrackerSingleton {
 public:
  static std::shared_ptr<ObjectTrackerHandler> handler();
  static void setHandler(std::shared_ptr<ObjectTrackerHandler> handler);
};

class ObjectTracker {
 public:
  // `name` is the owner's class name, namespace included when it has one.
  explicit ObjectTracker(const std::string& name);
  // A copy is a new object of the same class and is tracked as such.
  ObjectTracker(const ObjectTracker& other);
  // The owner's identity stays what it was.
  ObjectTracker& operator=(const ObjectTracker&) { return *this; }
  // An exception from the handler ends the process.
  ~ObjectTracker();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::weak_ptr<ObjectTrackerHandler> handler_;
};

}  // namespace trelk

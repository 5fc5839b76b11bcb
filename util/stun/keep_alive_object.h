#pragma once
// A guard whose owner can wait until every copy handed out is gone: each copy holds a share of
// the guard for its lifetime, and destroying the owner's guard waits until no share is held.
//
//     KeepAliveObject guard;
//     startAsync([keep = guard.copy()] { ... });  // the handler holds a share
//     // guard's destructor returns once the handler has run and been destroyed
//
// Shares may be taken and released on any thread (a handler is made on one and destroyed on
// another), so the shares are counted rather than held as a shared lock of a std::shared_mutex.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace trelk {

class KeepAliveObject {
 public:
  // The owner's guard.
  KeepAliveObject();
  // A share of the same guard.
  KeepAliveObject(const KeepAliveObject& other);
  KeepAliveObject& operator=(const KeepAliveObject&) = delete;
  // A share releases its hold; the owner's guard waits first until no share is held.
  ~KeepAliveObject();

  KeepAliveObject copy() const { return KeepAliveObject(*this); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    size_t shares = 0;
  };
  std::shared_ptr<State> state_;
  bool owner_;
};

}  // namespace trelk

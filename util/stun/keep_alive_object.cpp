#include "util/stun/keep_alive_object.h"

namespace trelk {

KeepAliveObject::KeepAliveObject() : state_(std::make_shared<State>()), owner_(true) {}

KeepAliveObject::KeepAliveObject(const KeepAliveObject& other) : state_(other.state_), owner_(false) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->shares;
}

KeepAliveObject::~KeepAliveObject() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (owner_) {
    state_->released.wait(lock, [this] { return state_->shares == 0; });
    return;
  }
  if (--state_->shares == 0) state_->released.notify_all();
}

}  // namespace trelk

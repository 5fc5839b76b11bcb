#pragma once
// Process-wide singletons created on first use: Singleton<T>::accessInstance(false) makes the one
// T with its default constructor when there is none yet and returns it; accessInstance(true)
// destroys it and returns null.
#include <mutex>

namespace trelk {

template <typename T>
class Singleton {
 public:
  static T* accessInstance(bool destroy) {
    static std::mutex mutex;
    T* doomed = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!destroy) {
        if (!instance_) instance_ = new T();
        return instance_;
      }
      doomed = instance_;
      instance_ = nullptr;
    }
    // Deleted outside the lock, so that T's destructor may itself reach accessInstance.
    delete doomed;
    return nullptr;
  }

  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

 protected:
  Singleton() {}
  ~Singleton() {}

 private:
  inline static T* instance_ = nullptr;
};

}  // namespace trelk

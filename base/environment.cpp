#include "base/environment.h"

#include <mutex>

#include "base/log.h"

#if defined(__linux__)
#include "base/environment_linux.h"
#else
#error "no environment variant for this platform"
#endif

namespace trelk {

CommonEnvironment* Environment::accessInstance(bool reset) {
  static std::mutex mutex;
  // Not destroyed at exit: static destructors elsewhere may still ask for it.
  static CommonEnvironment* instance = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (reset) {
    delete instance;
    instance = nullptr;
    return nullptr;
  }
  if (!instance) {
    instance = new LinuxEnvironment();
    TLOG_INFO << "Environment initialized: " << instance->getPlatformDisplayName();
  }
  return instance;
}

}  // namespace trelk

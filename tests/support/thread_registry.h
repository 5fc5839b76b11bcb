#pragma once
// Helpers for tests of threads: a thread registry that lives for one scope, a gate that holds
// threads until it opens, and bounded waits on conditions.
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <json/value.h>

#include "base/trelkthreadcache.h"

namespace trelk {
namespace test {

// Creates the process-wide thread registry and destroys it (through the exit guard, which logs
// the leak report) at the end of the scope.
class ScopedThreadRegistry {
 public:
  explicit ScopedThreadRegistry(const char* mainName = "main") { TrelkThreadCache_RegisterMainThread(mainName); }
  ~ScopedThreadRegistry() { InitTrelkThreadCache guard; }
  ScopedThreadRegistry(const ScopedThreadRegistry&) = delete;
  ScopedThreadRegistry& operator=(const ScopedThreadRegistry&) = delete;
};

// Threads wait() until open(); every wait is bounded so a faulty test cannot hang.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  bool wait(int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

// Polls `done` until it holds or `ms` pass.
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The registry entry of that name from a JSON dump; a null value when there is none.
inline Json::Value findEntry(const Json::Value& dump, const std::string& name) {
  if (!dump.isArray()) return Json::Value();
  for (const Json::Value& entry : dump) {
    if (entry["name"].asString() == name) return entry;
  }
  return Json::Value();
}

// The printed state of the process-wide registry's entry `name`, or "" when there is none.
inline std::string registryState(const std::string& name) {
  Json::Value entry = findEntry(TrelkThreadCache_DumpCacheAsJson(), name);
  return entry.isNull() ? std::string() : entry["state"].asString();
}

// The threads of this process now.
inline size_t processThreadCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace test
}  // namespace trelk

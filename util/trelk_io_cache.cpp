#include "util/trelk_io_cache.h"

#include <algorithm>
#include <iomanip>
#include <mutex>

#include "base/log.h"
#include "util/trelk_io_service.h"

namespace trelk {

namespace {
// Guards the process-wide pointer. Every free function holds it for its whole call, so a release
// can never destroy the registry under a caller. Pools never take it while holding their own
// thread group's lock, so the order slot, registry, group has no cycle.
std::mutex g_slotMutex;
TrelkIoServiceCache* g_cache = nullptr;

constexpr size_t kMinNameWidth = 10;
}  // namespace

int TrelkIoServiceCache::registerIoService(TrelkIoService* s, const std::string& name) {
  if (!s) return -1;
  boost::mutex::scoped_lock lock(lock_);
  services_[s] = name;
  return 0;
}

void TrelkIoServiceCache::unregisterIoService(TrelkIoService* s) {
  if (!s) return;
  boost::mutex::scoped_lock lock(lock_);
  services_.erase(s);
}

size_t TrelkIoServiceCache::count() const {
  boost::mutex::scoped_lock lock(lock_);
  return services_.size();
}

std::ostream& TrelkIoServiceCache::printCache(std::ostream& os) const {
  boost::mutex::scoped_lock lock(lock_);
  size_t width = kMinNameWidth;
  for (const auto& entry : services_) width = std::max(width, entry.second.size());
  const int w = static_cast<int>(width);
  const char fill = os.fill(' ');
  os << std::dec << "IO SERVICES: " << services_.size() << std::endl;
  os << std::left << std::setw(w) << "Name" << ' ' << std::right << std::setw(10) << "running" << ' ' << std::setw(10)
     << "max" << ' ' << std::endl;
  for (const auto& entry : services_) {
    os << std::left << std::setw(w) << entry.second << ' ' << std::right << std::setw(10)
       << entry.first->countRunningThreads() << ' ' << std::setw(10) << entry.first->maxThreads() << ' ' << std::endl;
  }
  os << std::left;
  os.fill(fill);
  return os;
}

Json::Value TrelkIoServiceCache::dumpAsJson() const {
  boost::mutex::scoped_lock lock(lock_);
  Json::Value all(Json::arrayValue);
  for (const auto& entry : services_) {
    Json::Value one(Json::objectValue);
    one["name"] = entry.second;
    one["running_threads"] = static_cast<Json::UInt>(entry.first->countRunningThreads());
    one["max_threads"] = static_cast<Json::UInt>(entry.first->maxThreads());
    all.append(one);
  }
  return all;
}

void TrelkIoServiceCache::addRef() {
  boost::mutex::scoped_lock lock(lock_);
  ++references_;
}

void TrelkIoServiceCache::release() {
  {
    boost::mutex::scoped_lock lock(lock_);
    if (--references_ > 0) return;
  }
  {
    std::lock_guard<std::mutex> slot(g_slotMutex);
    if (g_cache == this) g_cache = nullptr;
  }
  delete this;
}

std::ostream& operator<<(std::ostream& os, const TrelkIoServiceCache& cache) { return cache.printCache(os); }

std::ostream& operator<<(std::ostream& os, const TrelkIoCachePrint&) { return TrelkIoCache_PrintCache(os); }

int TrelkIoCache_RegisterIoService(TrelkIoService* s, const std::string& name) {
  std::lock_guard<std::mutex> slot(g_slotMutex);
  if (!g_cache) g_cache = new TrelkIoServiceCache();
  return g_cache->registerIoService(s, name);
}

void TrelkIoCache_UnregisterIoService(TrelkIoService* s) {
  std::lock_guard<std::mutex> slot(g_slotMutex);
  if (g_cache) g_cache->unregisterIoService(s);
}

std::ostream& TrelkIoCache_PrintCache(std::ostream& os) {
  std::lock_guard<std::mutex> slot(g_slotMutex);
  return g_cache ? g_cache->printCache(os) : os;
}

Json::Value TrelkIoCache_DumpCacheAsJson() {
  std::lock_guard<std::mutex> slot(g_slotMutex);
  return g_cache ? g_cache->dumpAsJson() : Json::Value();
}

}  // namespace trelk

#include "base/concurrent_queue_perfdata.h"

#include <iomanip>
#include <mutex>

#include "base/log.h"

namespace {

std::atomic<concurrent_queue_cache*> g_cache{nullptr};
std::atomic<bool> g_terminated{false};
std::mutex g_createMutex;

// Creates the registry once, also when queues are made on several threads at the same moment.
concurrent_queue_cache* cacheForRegistration() {
  concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire);
  if (cache) return cache;
  std::lock_guard<std::mutex> lock(g_createMutex);
  cache = g_cache.load(std::memory_order_acquire);
  if (!cache && !g_terminated.load()) {
    cache = new concurrent_queue_cache();
    g_cache.store(cache, std::memory_order_release);
  }
  return cache;
}

}  // namespace

concurrent_queue_perfdata::concurrent_queue_perfdata(std::string name) : name_(std::move(name)) {
  ConcurrentQueueRegister(this);
}

concurrent_queue_perfdata::~concurrent_queue_perfdata() { ConcurrentQueueUnregister(this); }

void concurrent_queue_perfdata::add_to_name(std::string text) {
  if (concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire)) {
    // Dumps read the name under the registry lock; change it under the same lock.
    cache->unregisterConcurrentQueue(this);
    name_ += text;
    cache->registerConcurrentQueue(this);
    return;
  }
  name_ += text;
}

concurrent_queue_cache::concurrent_queue_cache() {}

void concurrent_queue_cache::addRef() {
  boost::mutex::scoped_lock lock(refLock_);
  ++references_;
}

void concurrent_queue_cache::release() {
  bool last;
  {
    boost::mutex::scoped_lock lock(refLock_);
    last = --references_ == 0;
  }
  if (last) {
    g_cache.store(nullptr, std::memory_order_release);
    delete this;
  }
}

void concurrent_queue_cache::registerConcurrentQueue(concurrent_queue_perfdata* record) {
  boost::mutex::scoped_lock lock(lock_);
  records_.insert(record);
}

void concurrent_queue_cache::unregisterConcurrentQueue(concurrent_queue_perfdata* record) {
  boost::mutex::scoped_lock lock(lock_);
  records_.erase(record);
}

concurrent_queue_perfdata* concurrent_queue_cache::lookup(std::string name) {
  boost::mutex::scoped_lock lock(lock_);
  for (concurrent_queue_perfdata* r : records_) {
    if (r->name() == name) return r;
  }
  return nullptr;
}

void concurrent_queue_cache::reset_suspendedcounts() {
  boost::mutex::scoped_lock lock(lock_);
  for (concurrent_queue_perfdata* r : records_) r->reset_suspendedcount();
}

std::ostream& concurrent_queue_cache::printStats(std::ostream& os) const {
  boost::mutex::scoped_lock lock(lock_);
  os << "CONCURRENT QUEUES: " << records_.size() << std::endl;
  size_t width = 10;
  for (concurrent_queue_perfdata* r : records_) width = std::max(width, r->name().size());
  const int w = static_cast<int>(width);
  os << std::left << std::setw(w) << "Queue" << std::right << " " << std::setw(14) << "#suspensions" << " "
     << std::setw(14) << "#notify_one" << " " << std::setw(6) << "size" << std::endl;
  for (concurrent_queue_perfdata* r : records_) {
    os << std::left << std::setw(w) << r->name() << std::right << " " << std::setw(14) << r->suspensions() << " "
       << std::setw(14) << r->notify_one() << " " << std::setw(6) << r->watermark() << std::endl;
  }
  return os;
}

Json::Value concurrent_queue_cache::dumpAsJson() const {
  boost::mutex::scoped_lock lock(lock_);
  Json::Value out(Json::arrayValue);
  for (concurrent_queue_perfdata* r : records_) {
    Json::Value q(Json::objectValue);
    q["name"] = r->name();
    q["type"] = "boost";
    q["suspensions"] = Json::UInt(r->suspensions());
    q["notify_one"] = Json::UInt(r->notify_one());
    q["size"] = Json::UInt(static_cast<uint32_t>(r->watermark()));
    out.append(q);
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const concurrent_queue_cache& cache) { return cache.printStats(os); }

std::ostream& operator<<(std::ostream& os, const TrelkConcurrentQueueCachePrint&) { return ConcurrentQueuePrintStats(os); }

InitTrelkConcurrentQueueStats::~InitTrelkConcurrentQueueStats() {
  g_terminated.store(true);
  concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire);
  if (!cache) return;
  TLOG_ERROR << "LEAKING QUEUES:\n" << TrelkConcurrentQueueCachePrint();
  cache->release();
}

bool ConcurrentQueueRegister(concurrent_queue_perfdata* record) {
  concurrent_queue_cache* cache = cacheForRegistration();
  if (!cache) return false;
  cache->registerConcurrentQueue(record);
  return true;
}

void ConcurrentQueueUnregister(concurrent_queue_perfdata* record) {
  if (concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire)) cache->unregisterConcurrentQueue(record);
}

concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(std::string name) {
  concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire);
  return cache ? cache->lookup(std::move(name)) : nullptr;
}

void ConcurrentQueueResetSuspendendCounts() {
  if (concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire)) cache->reset_suspendedcounts();
}

std::ostream& ConcurrentQueuePrintStats(std::ostream& os) {
  if (concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire)) cache->printStats(os);
  return os;
}

Json::Value ConcurrentQueuePrintCacheDumpAsJson() {
  concurrent_queue_cache* cache = g_cache.load(std::memory_order_acquire);
  return cache ? cache->dumpAsJson() : Json::Value();
}

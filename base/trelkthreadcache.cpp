#include "base/trelkthreadcache.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <iomanip>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log.h"
#include "base/text_helpers.h"
#include "base/trelkthreadgroup.h"

namespace trelk {

namespace {

const char* const kTypeNames[] = {"MAIN", "BASIC", "TRELK"};
const char* const kStateNames[] = {"CREATED", "RUNNING", "DETACHED", "STOPPED",
                                   "CRASHING", "NATIVE", "DANGLING", "WASTE"};
constexpr uint32_t kStateCount = 8;
constexpr uint32_t kRemove = ~uint32_t(0);

// Next state per end event (body ended, native exited, object deleted), indexed by state.
const uint32_t kMoves[kStateCount][3] = {
    /* CREATED  */ {TIS_WASTE, TIS_WASTE, kRemove},
    /* RUNNING  */ {TIS_DETACHED, TIS_STOPPED, TIS_CRASHING},
    /* DETACHED */ {TIS_DETACHED, TIS_WASTE, TIS_NATIVE},
    /* STOPPED  */ {TIS_WASTE, TIS_STOPPED, TIS_DANGLING},
    /* CRASHING */ {TIS_NATIVE, TIS_DANGLING, TIS_CRASHING},
    /* NATIVE   */ {TIS_NATIVE, kRemove, TIS_NATIVE},
    /* DANGLING */ {kRemove, TIS_DANGLING, TIS_DANGLING},
    /* WASTE    */ {TIS_WASTE, TIS_WASTE, kRemove},
};

// The process-wide registry. The slot mutex guards the pointer and every change of the reference
// count, so a caller that found the registry holds a reference until its call is done and a
// concurrent last release cannot destroy it underneath.
std::mutex g_slotMutex;
TrelkThreadCache* g_cache = nullptr;

class CacheRef {
 public:
  CacheRef() {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    cache_ = g_cache;
    if (cache_) cache_->addRef();
  }
  ~CacheRef() {
    if (cache_) cache_->release();
  }
  CacheRef(const CacheRef&) = delete;
  CacheRef& operator=(const CacheRef&) = delete;
  TrelkThreadCache* operator->() const { return cache_; }
  explicit operator bool() const { return cache_ != nullptr; }

 private:
  TrelkThreadCache* cache_;
};

int32_t kernelTid() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

bool hasNativeThread(const boost::thread* t) { return t->get_id() != boost::thread::id(); }

boost::posix_time::ptime now() { return boost::posix_time::microsec_clock::universal_time(); }

// Writes one line end that flushes, whatever the stream's state.
void endLine(std::ostream& os) { os << std::endl; }

}  // namespace

const char* threadInfoTypeName(uint32_t type) { return type < 3 ? kTypeNames[type] : ""; }

const char* threadInfoStateName(uint32_t state) { return state < kStateCount ? kStateNames[state] : ""; }

TrelkThreadCache::TrelkThreadCache() : references_(1) {}

TrelkThreadCache::~TrelkThreadCache() {
  for (auto& entry : threads_) dropKey(entry.second);
}

void TrelkThreadCache::addRef() { references_.fetch_add(1); }

void TrelkThreadCache::release() {
  bool destroy = false;
  {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    if (references_.fetch_sub(1) == 1) {
      if (g_cache == this) g_cache = nullptr;
      destroy = true;
    }
  }
  if (destroy) delete this;
}

void TrelkThreadCache::dropKey(ThreadInfo& info) {
  // Deleting the key is allowed inside its own destructor, which is where the native-exit event
  // usually removes an entry.
  if (info.hasKey) pthread_key_delete(info.key);
  info.hasKey = false;
}

void TrelkThreadCache::erase(ThreadMap::iterator it) {
  dropKey(it->second);
  threads_.erase(it);
}

int TrelkThreadCache::registerMainThread(boost::thread::id id, const char* name) {
  if (id == boost::thread::id()) return -1;
  boost::mutex::scoped_lock lock(lock_);
  ThreadInfo info;
  info.name = name ? name : "";
  setThreadName(info.name, __FILE__, __LINE__);
  info.type = TIT_MAIN;
  info.state = TIS_RUNNING;
  info.tid = kernelTid();
  info.start = now();
  auto it = threads_.find(id);
  if (it != threads_.end()) erase(it);
  threads_.emplace(id, info);
  return 0;
}

void TrelkThreadCache::unregisterMainThread(boost::thread::id id) {
  boost::mutex::scoped_lock lock(lock_);
  auto it = threads_.find(id);
  if (it != threads_.end()) erase(it);
}

int TrelkThreadCache::registerThreadName(ThreadInfoType type, const char* name) {
  if (!name) return -1;
  boost::mutex::scoped_lock lock(lock_);
  ThreadInfo info;
  info.name = name;
  info.type = type;
  info.state = TIS_CREATED;
  info.start = now();
  pending_[info.name] = info;
  return 0;
}

int TrelkThreadCache::registerThread(boost::thread* t, ThreadInfoType type, const char* name) {
  if ((type != TIT_BASIC && type != TIT_TRELK) || !t || !name || !hasNativeThread(t)) return -1;
  boost::mutex::scoped_lock lock(lock_);
  auto pending = pending_.find(name);
  if (pending != pending_.end()) {
    pending->second.thread = t;
    pending->second.handle = t->native_handle();
    return 0;
  }
  // The new thread announced itself before its creator got here.
  for (auto& entry : threads_) {
    ThreadInfo& info = entry.second;
    if (info.type == type && info.name == name) {
      info.thread = t;
      info.handle = t->native_handle();
      return 0;
    }
  }
  return -1;
}

int TrelkThreadCache::registerRunningThread(boost::thread::id id, const char* name) {
  if (!name || id == boost::thread::id()) return -1;
  uint32_t badState = TIS_CREATED;
  {
    boost::mutex::scoped_lock lock(lock_);
    auto pending = pending_.find(name);
    if (pending == pending_.end()) return -1;
    ThreadInfo& info = pending->second;
    setThreadName(info.name, __FILE__, __LINE__);
    if (info.state != TIS_CREATED) {
      badState = info.state;
    } else {
      info.tid = kernelTid();
      pthread_key_t key;
      if (pthread_key_create(&key, &OnKeyValDestruction) != 0) return -1;
      // A non-zero value, so that the destructor runs when this thread exits.
      if (pthread_setspecific(key, reinterpret_cast<void*>(static_cast<intptr_t>(info.tid))) != 0) {
        pthread_key_delete(key);
        return -1;
      }
      info.key = key;
      info.hasKey = true;
      info.state = TIS_RUNNING;
      auto old = threads_.find(id);
      if (old != threads_.end()) erase(old);
      threads_.emplace(id, info);
      pending_.erase(pending);
      return 0;
    }
  }
  // Logged outside the lock: an output must never wait on the registry.
  TLOG_ERROR << "Info state is not TIS_CREATED Info.state: " << badState;
  return -1;
}

void TrelkThreadCache::applyEvent(ThreadMap::iterator it, Event event) {
  ThreadInfo& info = it->second;
  if (info.state >= kStateCount) return;
  const uint32_t next = kMoves[info.state][event];
  if (next == kRemove) {
    erase(it);
    return;
  }
  if (event == OBJECT_DELETED && info.state == TIS_DETACHED && info.type != TIT_MAIN) info.thread = nullptr;
  info.state = next;
}

void TrelkThreadCache::unregisterRunningThread(boost::thread::id id) {
  boost::mutex::scoped_lock lock(lock_);
  auto it = threads_.find(id);
  if (it != threads_.end()) applyEvent(it, BODY_ENDED);
}

void TrelkThreadCache::onNativeThreadExited(int tid) {
  if (tid == -1) return;
  boost::mutex::scoped_lock lock(lock_);
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->second.tid == tid) {
      applyEvent(it, NATIVE_EXITED);
      return;
    }
  }
}

void TrelkThreadCache::onThreadObjectDeleted(boost::thread* t) {
  if (!t) return;
  boost::mutex::scoped_lock lock(lock_);
  if (hasNativeThread(t)) {
    auto it = threads_.find(t->get_id());
    if (it != threads_.end()) applyEvent(it, OBJECT_DELETED);
    return;
  }
  // Joined or detached: only the recorded object identifies the entry.
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    const ThreadInfo& info = it->second;
    if ((info.type == TIT_BASIC || info.type == TIT_TRELK) && info.thread == t) {
      applyEvent(it, OBJECT_DELETED);
      return;
    }
  }
}

int TrelkThreadCache::unregisterThreadName(const char* name) {
  if (!name) return -1;
  boost::mutex::scoped_lock lock(lock_);
  auto pending = pending_.find(name);
  if (pending != pending_.end()) {
    pending_.erase(pending);
    return 0;
  }
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->second.name == name) {
      applyEvent(it, OBJECT_DELETED);
      return 0;
    }
  }
  return -1;
}

uint64_t TrelkThreadCache::countThreads() const {
  boost::mutex::scoped_lock lock(lock_);
  return threads_.size();
}

uint64_t TrelkThreadCache::findThreadId(boost::thread::id id) const {
  boost::mutex::scoped_lock lock(lock_);
  auto it = threads_.find(id);
  if (it == threads_.end()) return ~uint64_t(0);
  return static_cast<uint64_t>(static_cast<int64_t>(it->second.tid));
}

std::ostream& TrelkThreadCache::print(std::ostream& os, const ThreadMap& threads) {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  uint64_t counts[kStateCount] = {};
  for (const auto& entry : threads) {
    if (entry.second.state < kStateCount) ++counts[entry.second.state];
  }
  os << std::dec << "THREADS:" << threads.size();
  for (uint32_t s = 0; s < kStateCount; ++s) os << "  " << kStateNames[s] << ":" << counts[s];
  endLine(os);
  os << std::setfill(' ') << std::left << std::setw(40) << "Name" << ' ' << std::right << std::setw(5) << "TID" << ' '
     << std::setw(5) << "Type" << ' ' << std::left << std::setw(8) << "State" << ' ' << "Time";
  endLine(os);
  for (const auto& entry : threads) {
    const ThreadInfo& info = entry.second;
    os << std::left << std::setfill('.') << std::setw(40) << info.name << std::setfill(' ') << ' ' << std::right
       << std::setw(5) << info.tid << ' ' << std::setw(5) << threadInfoTypeName(info.type) << ' ' << std::left
       << std::setw(8) << threadInfoStateName(info.state) << ' '
       << boost::posix_time::to_iso_extended_string(info.start);
    endLine(os);
  }
  os.flags(flags);
  os.fill(fill);
  return os;
}

std::ostream& TrelkThreadCache::printCache(std::ostream& os) const {
  boost::mutex::scoped_lock lock(lock_);
  return print(os, threads_);
}

std::ostream& TrelkThreadCache::printGroup(std::ostream& os, const TrelkThreadGroup* group) const {
  if (!group) return os;
  // The group is asked only after the registry lock is released: a group's join_all logs this
  // registry's dump while it holds the group's lock, so holding both here could deadlock.
  ThreadMap snapshot;
  {
    boost::mutex::scoped_lock lock(lock_);
    snapshot = threads_;
  }
  ThreadMap members;
  for (const auto& entry : snapshot) {
    const ThreadInfo& info = entry.second;
    if ((info.type == TIT_BASIC || info.type == TIT_TRELK) && info.thread && group->is_thread_in(info.thread)) {
      members.insert(entry);
    }
  }
  return print(os, members);
}

Json::Value TrelkThreadCache::dumpAsJson() const {
  boost::mutex::scoped_lock lock(lock_);
  Json::Value all(Json::arrayValue);
  for (const auto& entry : threads_) {
    const ThreadInfo& info = entry.second;
    Json::Value one(Json::objectValue);
    one["name"] = info.name;
    one["tid"] = info.tid;
    one["type"] = threadInfoTypeName(info.type);
    one["state"] = threadInfoStateName(info.state);
    one["start"] = boost::posix_time::to_iso_extended_string(info.start);
    all.append(one);
  }
  return all;
}

std::ostream& operator<<(std::ostream& os, const TrelkThreadCache& cache) { return cache.printCache(os); }

void OnKeyValDestruction(void* value) {
  CacheRef cache;
  if (cache) cache->onNativeThreadExited(static_cast<int>(reinterpret_cast<intptr_t>(value)));
}

std::ostream& operator<<(std::ostream& os, const TrelkThreadCachePrint&) { return TrelkThreadCache_PrintCache(os); }

InitTrelkThreadCache::~InitTrelkThreadCache() {
  CacheRef cache;
  if (!cache) return;
  TLOG_ERROR << "LEAKING THREADS:\n" << TrelkThreadCachePrint();
  cache->release();
}

int TrelkThreadCache_RegisterMainThread(const char* name) {
  {
    std::lock_guard<std::mutex> lock(g_slotMutex);
    // A second call registers with the registry there rather than replacing (and leaking) it.
    if (!g_cache) g_cache = new TrelkThreadCache();
  }
  CacheRef cache;
  return cache ? cache->registerMainThread(boost::this_thread::get_id(), name) : -1;
}

void TrelkThreadCache_UnregisterMainThread() {
  CacheRef cache;
  if (cache) cache->unregisterMainThread(boost::this_thread::get_id());
}

int TrelkThreadCache_PreregisterThreadName(const char* name, bool flag) {
  CacheRef cache;
  return cache ? cache->registerThreadName(flag ? TIT_TRELK : TIT_BASIC, name) : 0;
}

int TrelkThreadCache_UnregisterThreadName(const char* name) {
  CacheRef cache;
  return cache ? cache->unregisterThreadName(name) : 0;
}

int TrelkThreadCache_PostregisterThread(boost::thread* t, const char* name, bool flag) {
  CacheRef cache;
  return cache ? cache->registerThread(t, flag ? TIT_TRELK : TIT_BASIC, name) : 0;
}

int TrelkThreadCache_RegisterCurrentThread(const char* name) {
  CacheRef cache;
  return cache ? cache->registerRunningThread(boost::this_thread::get_id(), name) : 0;
}

void TrelkThreadCache_UnregisterCurrentThread() {
  CacheRef cache;
  if (cache) cache->unregisterRunningThread(boost::this_thread::get_id());
}

void TrelkThreadCache_UnregisterThread(boost::thread* t) {
  CacheRef cache;
  if (cache) cache->onThreadObjectDeleted(t);
}

uint64_t TrelkThreadCache_CountThreads() {
  CacheRef cache;
  return cache ? cache->countThreads() : 0;
}

uint64_t TrelkThreadCache_FindThreadId(const boost::thread* t) {
  if (!t) return ~uint64_t(0);
  CacheRef cache;
  return cache ? cache->findThreadId(t->get_id()) : ~uint64_t(0);
}

uint64_t TrelkThreadCache_FindCurrentThreadId() {
  CacheRef cache;
  return cache ? cache->findThreadId(boost::this_thread::get_id()) : ~uint64_t(0);
}

std::ostream& TrelkThreadCache_PrintGroup(std::ostream& os, const TrelkThreadGroup* group) {
  CacheRef cache;
  return cache ? cache->printGroup(os, group) : os;
}

std::ostream& TrelkThreadCache_PrintCache(std::ostream& os) {
  CacheRef cache;
  return cache ? cache->printCache(os) : os;
}

Json::Value TrelkThreadCache_DumpCacheAsJson() {
  CacheRef cache;
  return cache ? cache->dumpAsJson() : Json::Value();
}

}  // namespace trelk

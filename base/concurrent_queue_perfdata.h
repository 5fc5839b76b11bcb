#pragma once
// Statistics of one blocking queue and the process-wide registry that lists every live queue.
#include <atomic>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

#include <boost/thread/mutex.hpp>
#include <json/value.h>

class concurrent_queue_perfdata {
 public:
  explicit concurrent_queue_perfdata(std::string name);
  ~concurrent_queue_perfdata();
  concurrent_queue_perfdata(const concurrent_queue_perfdata&) = delete;
  concurrent_queue_perfdata& operator=(const concurrent_queue_perfdata&) = delete;

  void add_to_name(std::string text);
  void queue_will_be_suspended() { suspensions_.fetch_add(1, std::memory_order_relaxed); }
  void queue_will_notify_one() { notify_one_.fetch_add(1, std::memory_order_relaxed); }
  void set_watermark(unsigned long size) { watermark_.store(size, std::memory_order_relaxed); }
  void reset_suspendedcount() {
    suspensions_.store(0, std::memory_order_relaxed);
    notify_one_.store(0, std::memory_order_relaxed);
  }

  // The name is changed only by its owner; readers hold the registry lock.
  const std::string& name() const { return name_; }
  uint32_t suspensions() const { return suspensions_.load(std::memory_order_relaxed); }
  uint64_t watermark() const { return watermark_.load(std::memory_order_relaxed); }
  uint32_t notify_one() const { return notify_one_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::atomic<uint32_t> suspensions_{0};
  std::atomic<uint64_t> watermark_{0};
  std::atomic<uint32_t> notify_one_{0};
};

class concurrent_queue_cache {
 public:
  concurrent_queue_cache();
  void addRef();
  void release();
  void registerConcurrentQueue(concurrent_queue_perfdata* record);
  void unregisterConcurrentQueue(concurrent_queue_perfdata* record);
  concurrent_queue_perfdata* lookup(std::string name);
  void reset_suspendedcounts();
  std::ostream& printStats(std::ostream& os) const;
  Json::Value dumpAsJson() const;

 private:
  mutable boost::mutex lock_;
  std::set<concurrent_queue_perfdata*> records_;
  boost::mutex refLock_;
  uint32_t references_ = 1;
};

std::ostream& operator<<(std::ostream& os, const concurrent_queue_cache& cache);

// Inserting it into a stream writes the registry's text dump (nothing without a registry).
struct TrelkConcurrentQueueCachePrint {};
std::ostream& operator<<(std::ostream& os, const TrelkConcurrentQueueCachePrint&);

// Exit-time guard: its destructor writes the leak report and ends the registry for good.
class InitTrelkConcurrentQueueStats {
 public:
  InitTrelkConcurrentQueueStats() {}
  ~InitTrelkConcurrentQueueStats();
};

bool ConcurrentQueueRegister(concurrent_queue_perfdata* record);
void ConcurrentQueueUnregister(concurrent_queue_perfdata* record);
concurrent_queue_perfdata* ConcurrentQueueLookupPerfData(std::string name);
void ConcurrentQueueResetSuspendendCounts();
std::ostream& ConcurrentQueuePrintStats(std::ostream& os);
Json::Value ConcurrentQueuePrintCacheDumpAsJson();

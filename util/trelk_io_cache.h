#pragma once
// The process-wide registry of io-service pools, printed by the diagnostic pages as text or JSON.
// It comes to life with the first pool that registers and lives until the process ends; the free
// functions below do nothing (null JSON, nothing printed) before that.
#include <map>
#include <ostream>
#include <string>

#include <boost/thread/mutex.hpp>
#include <json/value.h>

namespace trelk {

class TrelkIoService;

class TrelkIoServiceCache {
 public:
  TrelkIoServiceCache() {}
  TrelkIoServiceCache(const TrelkIoServiceCache&) = delete;
  TrelkIoServiceCache& operator=(const TrelkIoServiceCache&) = delete;

  // -1 for a null pool; a pool already registered gets the new name.
  int registerIoService(TrelkIoService* s, const std::string& name);
  void unregisterIoService(TrelkIoService* s);
  size_t count() const;
  // Both dumps ask each pool for its counters while holding the registry lock; a pool leaves the
  // registry before its threads go, so a dump never reaches a destroyed pool.
  std::ostream& printCache(std::ostream& os) const;
  Json::Value dumpAsJson() const;

  void addRef();
  // At zero the registry clears the process-wide pointer and destroys itself.
  void release();

 private:
  std::map<TrelkIoService*, std::string> services_;
  mutable boost::mutex lock_;
  int references_ = 1;
};

std::ostream& operator<<(std::ostream& os, const TrelkIoServiceCache& cache);

// Inserting it into a stream prints the registry (nothing without one).
struct TrelkIoCachePrint {};
std::ostream& operator<<(std::ostream& os, const TrelkIoCachePrint&);

int TrelkIoCache_RegisterIoService(TrelkIoService* s, const std::string& name);  // creates the registry
void TrelkIoCache_UnregisterIoService(TrelkIoService* s);
std::ostream& TrelkIoCache_PrintCache(std::ostream& os);
Json::Value TrelkIoCache_DumpCacheAsJson();

}  // namespace trelk

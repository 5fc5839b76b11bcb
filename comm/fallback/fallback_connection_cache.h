#pragma once
// The process-wide registry of live TCP relay connections, for diagnostics: a table dump, a
// compact dump and a JSON dump. It refers to connections without owning them; a connection
// unregisters itself before it is destroyed. The getters of the connections are called with the
// registry's mutex held, so they must not register or unregister anything.
#include <map>
#include <mutex>
#include <ostream>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>
#include "comm/framing/fallback_connection.h"

namespace trelk {

class FallbackConnectionCacheVisitorI {
 public:
  virtual ~FallbackConnectionCacheVisitorI() = default;
  // False ends the walk.
  virtual bool visit(const FallbackConnection* connection) = 0;
};

class FallbackConnectionCache {
 public:
  FallbackConnectionCache() = default;
  FallbackConnectionCache(const FallbackConnectionCache&) = delete;
  FallbackConnectionCache& operator=(const FallbackConnectionCache&) = delete;

  // Adds or refreshes the entry (flag and registration time); false for null.
  bool registerFallback(const FallbackConnection* connection, bool http);
  void unregisterFallback(const FallbackConnection* connection);
  // Visits in address order until a visit returns false; true when all were visited.
  bool enumFallback(FallbackConnectionCacheVisitorI* visitor);

  std::ostream& dump(std::ostream& os);
  std::ostream& dumpCompact(std::ostream& os);
  Json::Value dumpAsJson();

 private:
  struct Entry {
    bool http = false;
    boost::posix_time::ptime registered;
  };
  std::mutex mutex_;
  std::map<const FallbackConnection*, Entry> entries_;
};

// The process-wide registry.
extern FallbackConnectionCache cache__;

bool FallbackConnectionRegister(const FallbackConnection* connection, bool http);
void FallbackConnectionUnregister(const FallbackConnection* connection);
bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor);
Json::Value FallbackConnectionCacheAsJson();
std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact);

struct FallbackConnectionCachePrint {
  bool compact = false;
};
std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print);

}  // namespace trelk

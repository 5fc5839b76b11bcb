#include "base/trelkthreadcache.h"

// No registry exists in this build of the engine: every call answers as the interface documents
// for an absent registry.

int TrelkThreadCache_RegisterMainThread(const char*) { return 0; }
void TrelkThreadCache_UnregisterMainThread() {}
int TrelkThreadCache_PreregisterThreadName(const char*, bool) { return 0; }
int TrelkThreadCache_UnregisterThreadName(const char*) { return 0; }
int TrelkThreadCache_PostregisterThread(boost::thread*, const char*, bool) { return 0; }
int TrelkThreadCache_RegisterCurrentThread(const char*) { return 0; }
void TrelkThreadCache_UnregisterCurrentThread() {}
void TrelkThreadCache_UnregisterThread(boost::thread*) {}
uint64_t TrelkThreadCache_CountThreads() { return 0; }
uint64_t TrelkThreadCache_FindThreadId(const boost::thread*) { return ~uint64_t(0); }
uint64_t TrelkThreadCache_FindCurrentThreadId() { return ~uint64_t(0); }
std::ostream& TrelkThreadCache_PrintGroup(std::ostream& os, const trelk::TrelkThreadGroup*) { return os; }
std::ostream& TrelkThreadCache_PrintCache(std::ostream& os) { return os; }
Json::Value TrelkThreadCache_DumpCacheAsJson() { return Json::Value(); }
std::ostream& operator<<(std::ostream& os, const TrelkThreadCachePrint&) { return TrelkThreadCache_PrintCache(os); }

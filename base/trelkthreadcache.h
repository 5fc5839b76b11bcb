#pragma once
// The thread registry's interface for the rest of the engine. The registry exists only once a
// main thread registers itself; until then every call finds none and does nothing (registrations
// return 0, lookups -1 or 0, dumps print nothing, the JSON dump is null).
#include <cstdint>
#include <ostream>

#include <boost/thread/thread.hpp>
#include <json/value.h>

namespace trelk {
class TrelkThreadGroup;
}

int TrelkThreadCache_RegisterMainThread(const char* name);
void TrelkThreadCache_UnregisterMainThread();
int TrelkThreadCache_PreregisterThreadName(const char* name, bool flag);
int TrelkThreadCache_UnregisterThreadName(const char* name);
int TrelkThreadCache_PostregisterThread(boost::thread* t, const char* name, bool flag);
int TrelkThreadCache_RegisterCurrentThread(const char* name);
void TrelkThreadCache_UnregisterCurrentThread();
void TrelkThreadCache_UnregisterThread(boost::thread* t);
uint64_t TrelkThreadCache_CountThreads();
uint64_t TrelkThreadCache_FindThreadId(const boost::thread* t);
uint64_t TrelkThreadCache_FindCurrentThreadId();
std::ostream& TrelkThreadCache_PrintGroup(std::ostream& os, const trelk::TrelkThreadGroup* group);
std::ostream& TrelkThreadCache_PrintCache(std::ostream& os);
Json::Value TrelkThreadCache_DumpCacheAsJson();

// Inserting it into a stream writes the registry's text dump.
struct TrelkThreadCachePrint {};
std::ostream& operator<<(std::ostream& os, const TrelkThreadCachePrint&);

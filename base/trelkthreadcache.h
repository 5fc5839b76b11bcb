#pragma once
// The thread registry: a diagnostic record of the engine's named threads. For each thread it keeps
// the name, a type, a state, the kernel's thread id and the time its name was registered, and it
// follows the thread through three end events (body ended, native thread exited, owning object
// deleted) until all three have happened, so threads whose owner or body misbehaves stay visible.
//
// The registry exists only once a main thread registers itself; until then every free function
// finds none and does nothing (registrations return 0, lookups -1 or 0, dumps print nothing, the
// JSON dump is null).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <json/value.h>

namespace trelk {

class TrelkThreadGroup;

enum ThreadInfoType : int32_t {
  TIT_MAIN = 0,   // the main thread
  TIT_BASIC = 1,  // registered with the flag false
  TIT_TRELK = 2,  // registered with the flag true: every named thread
};

enum ThreadInfoState : uint32_t {
  TIS_CREATED = 0,   // name pre-registered, thread not yet announced
  TIS_RUNNING = 1,   // none of the end events yet
  TIS_DETACHED = 2,  // body ended
  TIS_STOPPED = 3,   // native thread exited while the body was registered as running
  TIS_CRASHING = 4,  // owning object deleted while the body runs
  TIS_NATIVE = 5,    // object deleted and body ended
  TIS_DANGLING = 6,  // object deleted and native thread exited
  TIS_WASTE = 7,     // body ended and native thread exited
};

// Printed names; empty for values outside the tables.
const char* threadInfoTypeName(uint32_t type);
const char* threadInfoStateName(uint32_t state);

struct ThreadInfo {
  std::string name;
  ThreadInfoType type = TIT_BASIC;
  uint32_t state = TIS_CREATED;
  int32_t tid = -1;
  boost::thread* thread = nullptr;  // never dereferenced: compared for identity only
  boost::thread::native_handle_type handle = boost::thread::native_handle_type();
  pthread_key_t key = pthread_key_t();
  bool hasKey = false;
  boost::posix_time::ptime start;
};

class TrelkThreadCache {
 public:
  TrelkThreadCache();
  ~TrelkThreadCache();
  TrelkThreadCache(const TrelkThreadCache&) = delete;
  TrelkThreadCache& operator=(const TrelkThreadCache&) = delete;

  void addRef();
  // At zero the registry clears the process-wide pointer (when it is the one held there) and
  // destroys itself.
  void release();

  // Results of type int: 0 done, -1 refused (nothing added, moved or removed).
  int registerMainThread(boost::thread::id id, const char* name);
  void unregisterMainThread(boost::thread::id id);
  int registerThreadName(ThreadInfoType type, const char* name);
  int registerThread(boost::thread* t, ThreadInfoType type, const char* name);
  // Called by the new thread itself: moves the pending entry to the thread map as RUNNING and
  // arms the hook that reports the native thread's exit.
  int registerRunningThread(boost::thread::id id, const char* name);
  // The three end events; each finds at most one entry.
  void unregisterRunningThread(boost::thread::id id);
  void onNativeThreadExited(int tid);
  void onThreadObjectDeleted(boost::thread* t);
  int unregisterThreadName(const char* name);

  uint64_t countThreads() const;
  // The entry's kernel tid sign-extended; all bits set when there is no entry under `id`.
  uint64_t findThreadId(boost::thread::id id) const;
  std::ostream& printCache(std::ostream& os) const;
  std::ostream& printGroup(std::ostream& os, const TrelkThreadGroup* group) const;
  Json::Value dumpAsJson() const;

 private:
  typedef std::map<boost::thread::id, ThreadInfo> ThreadMap;

  enum Event { BODY_ENDED, NATIVE_EXITED, OBJECT_DELETED };
  // Moves the entry by the table of end events; erases it once all three happened.
  void applyEvent(ThreadMap::iterator it, Event event);
  void erase(ThreadMap::iterator it);
  static void dropKey(ThreadInfo& info);
  static std::ostream& print(std::ostream& os, const ThreadMap& threads);

  std::map<std::string, ThreadInfo> pending_;
  ThreadMap threads_;
  mutable boost::mutex lock_;
  std::atomic<uint32_t> references_;
};

std::ostream& operator<<(std::ostream& os, const TrelkThreadCache& cache);

// The thread-specific-storage destructor that reports a native thread's exit; `value` is the
// exiting thread's kernel tid.
void OnKeyValDestruction(void* value);

// Inserting it into a stream writes the registry's text dump, or nothing without a registry.
struct TrelkThreadCachePrint {};
std::ostream& operator<<(std::ostream& os, const TrelkThreadCachePrint&);

// Exit-time guard: its destructor logs "LEAKING THREADS:" with the text dump and releases one
// reference of the registry. The engine creates none.
class InitTrelkThreadCache {
 public:
  InitTrelkThreadCache() {}
  ~InitTrelkThreadCache();
  InitTrelkThreadCache(const InitTrelkThreadCache&) = delete;
  InitTrelkThreadCache& operator=(const InitTrelkThreadCache&) = delete;
};

// The interface the rest of the engine uses. The value in brackets is what each gives without a
// registry.
int TrelkThreadCache_RegisterMainThread(const char* name);  // creates the registry
void TrelkThreadCache_UnregisterMainThread();
int TrelkThreadCache_PreregisterThreadName(const char* name, bool flag);              // [0]
int TrelkThreadCache_UnregisterThreadName(const char* name);                          // [0]
int TrelkThreadCache_PostregisterThread(boost::thread* t, const char* name, bool flag);  // [0]
int TrelkThreadCache_RegisterCurrentThread(const char* name);                         // [0]
void TrelkThreadCache_UnregisterCurrentThread();
void TrelkThreadCache_UnregisterThread(boost::thread* t);
uint64_t TrelkThreadCache_CountThreads();                       // [0]
uint64_t TrelkThreadCache_FindThreadId(const boost::thread* t);  // [-1]; -1 for a null `t`
uint64_t TrelkThreadCache_FindCurrentThreadId();                 // [-1]
std::ostream& TrelkThreadCache_PrintGroup(std::ostream& os, const TrelkThreadGroup* group);
std::ostream& TrelkThreadCache_PrintCache(std::ostream& os);
Json::Value TrelkThreadCache_DumpCacheAsJson();  // [null]

}  // namespace trelk

// Code outside the namespace calls the registry as before.
using trelk::TrelkThreadCache_CountThreads;
using trelk::TrelkThreadCache_DumpCacheAsJson;
using trelk::TrelkThreadCache_FindCurrentThreadId;
using trelk::TrelkThreadCache_FindThreadId;
using trelk::TrelkThreadCache_PostregisterThread;
using trelk::TrelkThreadCache_PreregisterThreadName;
using trelk::TrelkThreadCache_PrintCache;
using trelk::TrelkThreadCache_PrintGroup;
using trelk::TrelkThreadCache_RegisterCurrentThread;
using trelk::TrelkThreadCache_RegisterMainThread;
using trelk::TrelkThreadCache_UnregisterCurrentThread;
using trelk::TrelkThreadCache_UnregisterMainThread;
using trelk::TrelkThreadCache_UnregisterThread;
using trelk::TrelkThreadCache_UnregisterThreadName;
using trelk::TrelkThreadCachePrint;

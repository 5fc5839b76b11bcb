#pragma once
// A named set of named threads that are joined or interrupted together. The group owns the threads
// it holds and deletes them when they are joined by join_all or when the group goes; a thread
// taken out by remove_thread goes back to its caller. The outer object never lets an exception
// out: it logs the failure with the group's name, the registry's dump of the group and a stack.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>

#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

namespace trelk {

class TrelkBasicThread;

class TrelkThreadGroupImpl {
 public:
  TrelkThreadGroupImpl() {}
  // Deletes every thread still held, without joining: running threads go on without an owner.
  ~TrelkThreadGroupImpl();
  TrelkThreadGroupImpl(const TrelkThreadGroupImpl&) = delete;
  TrelkThreadGroupImpl& operator=(const TrelkThreadGroupImpl&) = delete;

  void add_thread(TrelkBasicThread* t);
  void remove_thread(TrelkBasicThread* t);
  void remove_thread(const char* name);
  bool is_thread_in(const TrelkBasicThread* t) const;
  bool is_thread_in(const std::string& name) const;
  bool is_thread_in(const boost::thread* t) const;
  // Joins every joinable thread in order of adding, then deletes the threads it visited. An
  // interruption of the caller leaves with boost::thread_interrupted and keeps every thread.
  void join_all();
  void interrupt_all();
  int size() const;
  uint64_t count_running_threads() const;
  bool is_inside_blocking_operation() const { return blocking_.load() != 0; }

 private:
  std::list<TrelkBasicThread*> threads_;
  mutable boost::shared_mutex lock_;
  std::atomic<bool> destroying_{false};
  std::atomic<uint8_t> blocking_{0};
};

class TrelkThreadGroup {
 public:
  explicit TrelkThreadGroup(const std::string& name);
  ~TrelkThreadGroup();
  TrelkThreadGroup(const TrelkThreadGroup&) = delete;
  TrelkThreadGroup& operator=(const TrelkThreadGroup&) = delete;

  // Null arguments and a group without implementation do nothing (queries give 0 or false).
  void add_thread(TrelkBasicThread* t);
  void remove_thread(TrelkBasicThread* t);
  void remove_thread(const char* name);
  bool is_thread_in(const TrelkBasicThread* t) const;
  bool is_thread_in(const std::string& name) const;
  bool is_thread_in(boost::thread* t) const;
  void join_all();
  void interrupt_all();
  int size() const;
  // Threads started and neither joined nor detached.
  uint64_t count_running_threads() const;
  bool is_inside_blocking_operation() const;
  // The registry's text dump of the group's threads.
  std::ostream& print(std::ostream& os) const;

 private:
  template <typename F>
  void guarded(F operation, const std::string& what);
  void logFailure(const std::string& what) const;

  std::unique_ptr<TrelkThreadGroupImpl> impl_;
  std::string name_;
};

std::ostream& operator<<(std::ostream& os, const TrelkThreadGroup& group);

}  // namespace trelk

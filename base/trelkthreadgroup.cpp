/*
 * Keeps raw thread pointers in a list behind a reader-writer lock, and wraps that list in an outer
 * object that turns exceptions into log entries or default answers. Changes go through guarded and
 * list queries through orDefault before they reach the implementation, which does its own locking.
 * Adding and removing need the lock exclusively, so they wait while join_all or interrupt_all
 * walks the list under a shared lock. join_all then locks a second time, exclusively, to unlist
 * what it visited, and deletes those threads after letting go.
 */
#include "base/trelkthreadgroup.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/trelkthreadbasic.h"
#include "base/trelkthreadcache.h"

namespace trelk {

// ---------------------------------------------------------------------------------------------
// Implementation

TrelkThreadGroupImpl::~TrelkThreadGroupImpl() {
  // Exclusive rather than shared: a join_all still walking the list must not see its threads go.
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  // Calls to add, remove, join or interrupt that see this flag return at their first line and
  // leave the list alone.
  destroying_.store(true);
  for (TrelkBasicThread* t : threads_) delete t;
  threads_.clear();
}

void TrelkThreadGroupImpl::add_thread(TrelkBasicThread* t) {
  // A thread must be added once only: duplicates are not looked for, and the destructor deletes
  // once per list entry.
  if (destroying_.load() || !t) return;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  threads_.push_back(t);
}

void TrelkThreadGroupImpl::remove_thread(TrelkBasicThread* t) {
  if (destroying_.load() || !t) return;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  // A thread that is not listed is passed over without a report; a listed one is unlinked but not
  // deleted.
  auto it = std::find(threads_.begin(), threads_.end(), t);
  if (it != threads_.end()) threads_.erase(it);
}

void TrelkThreadGroupImpl::remove_thread(const char* name) {
  if (destroying_.load() || !name) return;
  boost::unique_lock<boost::shared_mutex> lock(lock_);
  // Takes the first match in order of adding; later threads of the same name stay in the group.
  auto it = std::find_if(threads_.begin(), threads_.end(), [name](TrelkBasicThread* t) { return t->name() == name; });
  if (it != threads_.end()) threads_.erase(it);
}

// The membership queries take the lock shared, so they can run beside a join_all; the registry
// never holds its own lock while it asks (see TrelkThreadCache::printGroup).
bool TrelkThreadGroupImpl::is_thread_in(const TrelkBasicThread* t) const {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return std::find(threads_.begin(), threads_.end(), t) != threads_.end();
}

bool TrelkThreadGroupImpl::is_thread_in(const std::string& name) const {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return std::any_of(threads_.begin(), threads_.end(), [&name](TrelkBasicThread* t) { return t->name() == name; });
}

bool TrelkThreadGroupImpl::is_thread_in(const boost::thread* t) const {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return std::any_of(threads_.begin(), threads_.end(), [t](TrelkBasicThread* bt) { return bt->holds(t); });
}

namespace {
// Keeps the count of blocking operations right on every way out.
class BlockingScope {
 public:
  // A count and not a flag, because join_all and interrupt_all may overlap under the shared lock,
  // and the first to finish must not clear the state of the other. Eight bits hold up to 255
  // overlapping scopes.
  explicit BlockingScope(std::atomic<uint8_t>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~BlockingScope() { counter_.fetch_sub(1); }

 private:
  std::atomic<uint8_t>& counter_;
};
}  // namespace

void TrelkThreadGroupImpl::join_all() {
  if (destroying_.load()) return;
  // Remembers what this call has seen, since the list may change between the two locked blocks
  // below.
  std::vector<TrelkBasicThread*> visited;
  {
    boost::shared_lock<boost::shared_mutex> lock(lock_);
    BlockingScope blocking(blocking_);
    for (TrelkBasicThread* t : threads_) {
      visited.push_back(t);
      // Threads that are not joinable are skipped here but stay in visited, so they are deleted
      // too.
      if (t->joinable()) t->join(nullptr);
    }
  }
  std::vector<TrelkBasicThread*> joined;
  {
    // The shared lock is given up before the exclusive one is taken, so the list is searched
    // afresh. With A and B visited, B removed in the gap and C added, only A is deleted and C
    // stays listed.
    boost::unique_lock<boost::shared_mutex> lock(lock_);
    for (TrelkBasicThread* t : visited) {
      auto it = std::find(threads_.begin(), threads_.end(), t);
      if (it == threads_.end()) continue;  // removed meanwhile: its owner has it back
      threads_.erase(it);
      joined.push_back(t);
    }
  }
  // Runs with no lock held, so thread destructors do not keep other users of the group waiting.
  for (TrelkBasicThread* t : joined) delete t;
}

void TrelkThreadGroupImpl::interrupt_all() {
  if (destroying_.load()) return;
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  BlockingScope blocking(blocking_);
  // Only passes the request on: nothing is waited for or unlisted, so join_all is still needed
  // afterwards.
  for (TrelkBasicThread* t : threads_) t->interrupt();
}

int TrelkThreadGroupImpl::size() const {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return static_cast<int>(threads_.size());
}

uint64_t TrelkThreadGroupImpl::count_running_threads() const {
  if (destroying_.load()) return 0;
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return static_cast<uint64_t>(std::count_if(threads_.begin(), threads_.end(), [](TrelkBasicThread* t) { return t->joinable(); }));
}

// ---------------------------------------------------------------------------------------------
// Outer object

TrelkThreadGroup::TrelkThreadGroup(const std::string& name) : name_(name) {
  // On failure impl_ stays null and the object still exists; its methods test for that and do
  // nothing.
  try {
    impl_.reset(new TrelkThreadGroupImpl());
  } catch (...) {
    TLOG_ERROR << name_ << ": construction failed";
    logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  }
}

// Resetting in the body deletes the threads while name_ is still alive; it is declared after impl_
// and would otherwise go first.
TrelkThreadGroup::~TrelkThreadGroup() { impl_.reset(); }

void TrelkThreadGroup::logFailure(const std::string& what) const {
  TLOG_ERROR << name_ << what;
  // By the time a handler gets here, unwinding has released the implementation's lock, so the dump
  // can query the group.
  if (impl_) TLOG_ERROR << *this;
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
}

namespace {
// Queries answer their default when the implementation fails.
template <typename R, typename F>
R orDefault(F query, R fallback) {
  // Unlike guarded this logs nothing, so a fallback looks the same as a real 0 or false.
  try {
    return query();
  } catch (...) {
    return fallback;
  }
}
}  // namespace

template <typename F>
void TrelkThreadGroup::guarded(F operation, const std::string& what) {
  // Catches boost::thread_interrupted as well: an interrupted join_all is logged and returns
  // normally, with its threads still in the group.
  try {
    operation();
  } catch (...) {
    logFailure(what);
  }
}

void TrelkThreadGroup::add_thread(TrelkBasicThread* t) {
  if (impl_ && t) guarded([&] { impl_->add_thread(t); }, ": add_thread failed");
}

void TrelkThreadGroup::remove_thread(TrelkBasicThread* t) {
  if (impl_ && t) guarded([&] { impl_->remove_thread(t); }, ": remove_thread failed");
}

void TrelkThreadGroup::remove_thread(const char* name) {
  if (!impl_ || !name) return;
  guarded([&] { impl_->remove_thread(name); }, std::string(": remove_thread (by name '") + name + "') failed");
}

bool TrelkThreadGroup::is_thread_in(const TrelkBasicThread* t) const {
  return impl_ && t && orDefault([&] { return impl_->is_thread_in(t); }, false);
}

bool TrelkThreadGroup::is_thread_in(const std::string& name) const {
  return impl_ && orDefault([&] { return impl_->is_thread_in(name); }, false);
}

bool TrelkThreadGroup::is_thread_in(boost::thread* t) const {
  return impl_ && t && orDefault([&] { return impl_->is_thread_in(static_cast<const boost::thread*>(t)); }, false);
}

void TrelkThreadGroup::join_all() {
  if (impl_) guarded([&] { impl_->join_all(); }, ": join_all failed");
}

void TrelkThreadGroup::interrupt_all() {
  if (impl_) guarded([&] { impl_->interrupt_all(); }, ": interrupt_all failed");
}

int TrelkThreadGroup::size() const { return impl_ ? orDefault([&] { return impl_->size(); }, 0) : 0; }

uint64_t TrelkThreadGroup::count_running_threads() const {
  return impl_ ? orDefault([&] { return impl_->count_running_threads(); }, uint64_t(0)) : 0;
}

// Reads an atomic without the lock, so it answers at once even while join_all is waiting.
bool TrelkThreadGroup::is_inside_blocking_operation() const { return impl_ && impl_->is_inside_blocking_operation(); }

std::ostream& TrelkThreadGroup::print(std::ostream& os) const {
  if (!impl_) return os;
  return TrelkThreadCache_PrintGroup(os, this);
}

std::ostream& operator<<(std::ostream& os, const TrelkThreadGroup& group) { return group.print(os); }

}  // namespace trelk

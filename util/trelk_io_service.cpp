#include "util/trelk_io_service.h"

#include <cstdlib>
#include <functional>

#include "base/configuration.h"
#include "base/log.h"
#include "base/trelkthreadbasic.h"
#include "base/trelkthreadcache.h"
#include "util/trelk_event_loops.h"
#include "util/trelk_io_cache.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {
// The pool whose worker the calling thread is, if any.
thread_local const TrelkIoService* t_ownPool = nullptr;

const char* const kSingletonName = "TrelkIoServiceSingleton";
}  // namespace

TrelkIoService::TrelkIoService(const std::string& name, int concurrencyHint)
    : boost::asio::io_service(concurrencyHint), threads_(name), name_(name) {
  TrelkIoCache_RegisterIoService(this, name_);
}

TrelkIoService::~TrelkIoService() {
  if (onOwnWorker()) {
    // The worker would return into a destroyed io service.
    TLOG_FATAL << "IO service " << static_cast<const void*>(this) << " destroyed by its own worker [" << name_ << "]";
    logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
    std::abort();
  }
  // Anything thrown here ends the process (destructors do not throw).
  stop();
  TrelkIoCache_UnregisterIoService(this);
}

std::shared_ptr<TrelkIoService> TrelkIoService::createStarted(const std::string& name, size_t threads) {
  std::shared_ptr<TrelkIoService> pool = std::make_shared<TrelkIoService>(name);
  pool->start(threads);
  return pool;
}

bool TrelkIoService::onOwnWorker() const { return t_ownPool == this; }

void TrelkIoService::dropQueued() { boost::asio::execution_context::shutdown(); }

void TrelkIoService::start(size_t threads) {
  if (threads_.size() != 0) {
    if (!joinPending_ || onOwnWorker()) return;
    // Stopped by one of its workers: join them now that we are outside.
    joinWorkers(threads_.size());
  }
  const size_t count = threads == 0 ? 1 : threads;
  // The new guard counts before the old one goes, so the exchange cannot stop the io service.
  std::unique_ptr<boost::asio::io_service::work> work(new boost::asio::io_service::work(*this));
  work_.swap(work);
  work.reset();
  for (size_t i = 0; i < count; ++i) {
    const std::string name = name_ + "_io_worker_" + std::to_string(i);
    TrelkBasicThread* thread = new TrelkBasicThread();
    if (thread->start_thread(name.c_str(), std::ref(*this))) {
      threads_.add_thread(thread);
    } else {
      delete thread;
    }
  }
  TLOG_INFO << "IO service " << static_cast<const void*>(this) << " started, created " << count << " IO thread(s) ["
            << name_ << "]";
}

void TrelkIoService::halt(bool abandon) {
  const int count = threads_.size();
  if (work_) {
    TLOG_INFO << "Joining " << count << " IO thread(s) [" << name_ << "]";
    work_.reset();
  }
  if (abandon) boost::asio::io_service::stop();
  if (onOwnWorker()) {
    // Joining here would wait for this very worker: leave the join to the next call from outside.
    joinPending_ = true;
    TLOG_WARN << "IO service " << static_cast<const void*>(this) << " stopped by its own worker, " << count
              << " IO thread(s) end unjoined [" << name_ << "]";
    return;
  }
  joinWorkers(count);
}

void TrelkIoService::joinWorkers(int count) {
  threads_.join_all();
  TLOG_INFO << "IO service " << static_cast<const void*>(this) << " stopped, stopped " << count << " IO thread(s) ["
            << name_ << "]";
  boost::asio::io_service::restart();
  joinPending_ = false;
}

void TrelkIoService::stop() { halt(false); }

void TrelkIoService::shutdown() { halt(true); }

void TrelkIoService::operator()(std::string name) {
  TrelkThreadCache_RegisterCurrentThread(name.c_str());
  // Unregisters also when a handler's exception leaves the worker.
  struct Leave {
    ~Leave() {
      t_ownPool = nullptr;
      TrelkThreadCache_UnregisterCurrentThread();
    }
  } leave;
  t_ownPool = this;
  boost::asio::io_service::run();
}

// ---------------------------------------------------------------------------------------------
// The shared pool

std::shared_ptr<TrelkIoService> TrelkIoServiceSingleton::slot_;
std::mutex TrelkIoServiceSingleton::mutex_;

TrelkIoServiceSingleton::~TrelkIoServiceSingleton() {
  std::lock_guard<std::mutex> lock(mutex_);
  slot_.reset();
}

// Under mutex_.
TrelkIoService& TrelkIoServiceSingleton::slotLocked() {
  if (!slot_) {
    const int configured = Configuration::instance->ioServiceSingletonWorkers(false);
    slot_ = std::make_shared<TrelkIoService>(kSingletonName);
    slot_->start(configured < 1 ? 1 : static_cast<size_t>(configured));
  }
  return *slot_;
}

std::shared_ptr<TrelkIoService> TrelkIoServiceSingleton::instancePtr() {
  std::lock_guard<std::mutex> lock(mutex_);
  (void)slotLocked();
  return slot_;
}

// No share is taken: a temporary share on a worker would become the last one when cleanup() or
// the process's exit empties the slot meanwhile, and the pool would be destroyed on its own worker.
boost::asio::io_service& TrelkIoServiceSingleton::instance() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slotLocked().getIoService();
}

void TrelkIoServiceSingleton::cleanup() {
  // The loops' connections post to the pool and the pool's work to them: both go, loops first.
  TrelkEventLoops::cleanup();
  std::shared_ptr<TrelkIoService> pool;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pool = slot_;
  }
  if (pool) pool->shutdown();
  std::lock_guard<std::mutex> lock(mutex_);
  slot_.reset();
}

}  // namespace trelk

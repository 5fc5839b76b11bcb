#pragma once
// Named io-service pools: an io service, a work guard that keeps idle workers alive while the
// pool is started, and a thread group of named workers ("<name>_io_worker_<i>"). A reference to
// the pool is its io service. Every pool is in the io-service registry (util/trelk_io_cache.h)
// from the end of its construction to the start of its destruction.
//
// Handlers run on the workers and must catch their own exceptions: a worker does not.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>

#include "base/trelkthreadgroup.h"

namespace trelk {

class TrelkIoService : public boost::asio::io_service {
 public:
  // `concurrencyHint` as for the io service: 1 when a single worker will ever run it.
  explicit TrelkIoService(const std::string& name, int concurrencyHint = BOOST_ASIO_CONCURRENCY_HINT_DEFAULT);
  // Stops the pool (finishing what is queued), then leaves the registry. Must not run on one of
  // the pool's own workers: the process ends with a fatal entry then.
  ~TrelkIoService();
  TrelkIoService(const TrelkIoService&) = delete;
  TrelkIoService& operator=(const TrelkIoService&) = delete;

  static std::shared_ptr<TrelkIoService> createStarted(const std::string& name, size_t threads);

  // Starts `threads` workers (0 means 1); does nothing while the pool has workers.
  void start(size_t threads);
  // Lets the workers finish every queued handler and pending operation, joins them and makes the
  // pool startable again.
  void stop();
  // Stops the io service at once: workers finish only the handler they run; queued handlers stay
  // queued for a later start (or are destroyed uncalled with the pool).
  void shutdown();
  // After shutdown() (no worker left): destroys the queued handlers and pending operations now, as
  // the destructor would; the io service itself stays for the objects still bound to it.
  void dropQueued();
  // Called on one of the pool's own workers, stop and shutdown cannot wait for that worker: they
  // release the guard (and, for shutdown, stop the io service) and return; the workers end by
  // themselves and are joined by the next start, stop, shutdown or the destructor.

  boost::asio::io_service& getIoService() { return *this; }
  uint64_t countRunningThreads() const { return threads_.count_running_threads(); }
  // Workers started and not yet joined.
  int maxThreads() const { return threads_.size(); }

  // The worker body.
  void operator()(std::string name);

 private:
  bool onOwnWorker() const;
  void halt(bool abandon);
  void joinWorkers(int count);

  std::unique_ptr<boost::asio::io_service::work> work_;
  TrelkThreadGroup threads_;
  std::string name_;
  // Set when a worker of this pool stopped it: its workers still have to be joined.
  std::atomic<bool> joinPending_{false};
};

// The process-wide pool "TrelkIoServiceSingleton", made and started on first use with the
// configured `ioServiceSingletonWorkers` (below 1: one worker).
class TrelkIoServiceSingleton {
 public:
  TrelkIoServiceSingleton() {}
  ~TrelkIoServiceSingleton();

  static std::shared_ptr<TrelkIoService> instancePtr();
  // The shared pool without keeping a share: valid until cleanup(); objects made on it must be
  // gone by then.
  static boost::asio::io_service& instance();
  // Cleans the connections' event loops up (util/trelk_event_loops.h), then shuts the shared pool
  // down and empties the slot; the next instance() makes a new pool.
  static void cleanup();

 private:
  static TrelkIoService& slotLocked();

  static std::shared_ptr<TrelkIoService> slot_;
  static std::mutex mutex_;
};

}  // namespace trelk

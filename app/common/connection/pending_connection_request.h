#pragma once
// One connect in flight through a connection factory, kept so that it can be aborted. The
// connection handle is shared with the connect's data: the client peer's root actor writes the
// connect id into it when the connect starts (ids are never 0, so 0 means "not yet"). An abort
// that still finds 0 after its wait writes ClientPeerConnectData::kAbortedBeforeStart instead,
// and the connect then ends at once: no abort is lost, whenever it comes.
//
// abort() holds the request's recursive mutex while it calls into the session and while it waits
// for the handle (at most kHandleWaitTries × kHandleWaitStep on the request's clock);
// isAbortRequested() takes the same lock, so a connect that checks it waits for an abort under
// way. completed is read without the lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/clock.h"

namespace trelk {

class BasicSessionInterface;

class PendingConnectionRequest {
 public:
  static constexpr int kHandleWaitTries = 5;
  static constexpr std::chrono::milliseconds kHandleWaitStep{20};

  // The real clock.
  explicit PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session);
  PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session,
                           std::shared_ptr<Clock> clock);
  PendingConnectionRequest(const PendingConnectionRequest&) = delete;
  PendingConnectionRequest& operator=(const PendingConnectionRequest&) = delete;

  // The holder of the connect id; empty once completed or aborted.
  std::shared_ptr<uint32_t> getConnectionHandle();
  void setSession(std::shared_ptr<BasicSessionInterface> session);
  // The request produced a connection: releases the handle; a later abort does nothing.
  void complete();
  bool isCompleted() const { return completed_.load(std::memory_order_acquire); }
  bool isAbortRequested();
  // Asks the session to abort the connect; true when it did, when the connect had not yet begun
  // (it then ends as it begins), or when the request had completed. Marks the request aborted in
  // every case but that of a completed request.
  bool abort();

 private:
  bool abortLocked();
  // The connect id once the root actor wrote it; 0 while none is there.
  uint32_t connectIdLocked() const;
  void sleepStep();

  std::atomic<bool> completed_{false};
  const std::shared_ptr<Clock> clock_;
  std::recursive_mutex recursiveMutex_;
  bool abortRequested_ = false;
  std::shared_ptr<BasicSessionInterface> session_;
  std::shared_ptr<uint32_t> connectionHandle_;
};

}  // namespace trelk

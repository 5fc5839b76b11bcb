#include "app/common/connection/pending_connection_request.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include <boost/thread/thread.hpp>

#include "app/client/api/core/session_interface.h"
#include "app/clientpeer/client_peer_connect_data.h"
#include "base/log.h"

TRELK_LOG_REGISTER(CONNECTION)

namespace trelk {

constexpr std::chrono::milliseconds PendingConnectionRequest::kHandleWaitStep;

PendingConnectionRequest::PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session)
    : PendingConnectionRequest(std::move(session), realClock()) {}

PendingConnectionRequest::PendingConnectionRequest(std::shared_ptr<BasicSessionInterface> session,
                                                   std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      session_(std::move(session)),
      connectionHandle_(std::make_shared<uint32_t>(0)) {}

std::shared_ptr<uint32_t> PendingConnectionRequest::getConnectionHandle() {
  std::lock_guard<std::recursive_mutex> lock(recursiveMutex_);
  return connectionHandle_;
}

void PendingConnectionRequest::setSession(std::shared_ptr<BasicSessionInterface> session) {
  std::lock_guard<std::recursive_mutex> lock(recursiveMutex_);
  session_ = std::move(session);
}

void PendingConnectionRequest::complete() {
  std::lock_guard<std::recursive_mutex> lock(recursiveMutex_);
  connectionHandle_.reset();
  completed_.store(true, std::memory_order_release);
}

bool PendingConnectionRequest::isAbortRequested() {
  std::lock_guard<std::recursive_mutex> lock(recursiveMutex_);
  return abortRequested_;
}

uint32_t PendingConnectionRequest::connectIdLocked() const {
  // The root actor writes the id from the connecting thread.
  return connectionHandle_ ? __atomic_load_n(connectionHandle_.get(), __ATOMIC_ACQUIRE) : 0;
}

void PendingConnectionRequest::sleepStep() {
  struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool due = false;
  };
  auto wake = std::make_shared<Wake>();
  const std::unique_ptr<Timer> timer = clock_->makeTimer();
  timer->expireAfter(kHandleWaitStep);
  timer->wait([wake] {
    {
      std::lock_guard<std::mutex> lock(wake->mutex);
      wake->due = true;
    }
    wake->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(wake->mutex);
  wake->changed.wait(lock, [&] { return wake->due; });
}

bool PendingConnectionRequest::abort() {
  if (isCompleted()) {
    TLOG_TRACE << "Abort requested on completed request";
    return true;
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(recursiveMutex_);
    return abortLocked();
  } catch (const std::exception&) {
    TLOG_ERROR << "Run away exception in PendingConnectionRequest::abort()";
  } catch (...) {
    TLOG_ERROR << "Run away exception in PendingConnectionRequest::abort()";
  }
  return false;
}

bool PendingConnectionRequest::abortLocked() {
  if (!session_ || !session_->isLoggedIn()) {
    TLOG_ERROR << "abort() invoked but no session was active";
    abortRequested_ = true;
    return false;
  }
  const boost::this_thread::disable_interruption noInterruption;
  bool result = false;
  for (int i = 0; i < kHandleWaitTries && connectIdLocked() == 0; ++i) {
    TLOG_TRACE << "Abort was requested before connection handle was initialized";
    sleepStep();
  }
  uint32_t connectId = connectIdLocked();
  if (connectId == 0 && connectionHandle_ &&
      __atomic_compare_exchange_n(connectionHandle_.get(), &connectId,
                                  ClientPeerConnectData::kAbortedBeforeStart, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // The connect has not begun: it finds the holder claimed and ends at once.
    TLOG_DEBUG << "Connection aborted before it started";
    connectionHandle_.reset();
    result = true;
  } else if (connectId == 0) {
    TLOG_WARN << "Could not abort as connection handle was never initialized";
  } else {
    TLOG_TRACE << "Requesting connection abort on pending connection";
    result = session_->abortPendingConnection(connectId);
    if (result) {
      TLOG_DEBUG << "Connection aborted";
    } else {
      TLOG_WARN << "Did not abort connection";
    }
    connectionHandle_.reset();
  }
  abortRequested_ = true;
  return result;
}

}  // namespace trelk

#include "app/client/api/trelk_client_facade.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "app/client/api/trelk_client_facade_impl.h"
#include "base/log.h"
#include "base/text_helpers.h"
#include "util/http_client/curl/curl_client.h"
#include "util/trelk_io_service.h"
#include "util/trelk_singleton.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {

enum class State { kStopped, kRunning, kStopping };

// Start-up and shut-down run one at a time; neither is ever taken by a call on a session.
std::mutex& lifecycleMutex() {
  static std::mutex mutex;
  return mutex;
}

// Held shared by every call for its whole run, exclusively by shut-down while it tears down.
std::shared_mutex& callLock() {
  static std::shared_mutex lock;
  return lock;
}

// Guards the state; held only to read or change it.
std::mutex stateMutex;
State state = State::kStopped;

TrelkClientFacadeImpl* facade() { return Singleton<TrelkClientFacadeImpl>::accessInstance(false); }
void destroyFacade() { (void)Singleton<TrelkClientFacadeImpl>::accessInstance(true); }

// The running facade, or null before start-up and once shut-down has begun. Valid while the
// caller holds the call lock: shut-down destroys it only under the lock held exclusively.
TrelkClientFacadeImpl* running() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state == State::kRunning ? facade() : nullptr;
}

// The host's thread ends here: nothing thrown below may reach it.
template <typename Call>
int guarded(const char* name, Call call) {
  try {
    return call();
  } catch (const std::exception& e) {
    TLOG_ERROR << name << " failed: " << e.what();
  } catch (...) {
    TLOG_ERROR << name << " failed with an unknown exception";
  }
  return TRELK_FAILED;
}

// Runs `call` on the running facade under the shared call lock; TRELK_NOT_INITIALIZED without one.
template <typename Call>
int withFacade(const char* name, Call call) {
  // Refused before the lock is asked for, so that no call queues behind a shut-down.
  if (running() == nullptr) return TRELK_NOT_INITIALIZED;
  std::shared_lock<std::shared_mutex> shared(callLock());
  TrelkClientFacadeImpl* impl = running();
  if (impl == nullptr) return TRELK_NOT_INITIALIZED;
  return guarded(name, [&] { return call(*impl); });
}

}  // namespace

int TrelkClientFacade::startup(const std::string& homeDir) {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex());
  LogHandle::start();
  if (running() != nullptr) {
    TLOG_WARN << "Start-up called while the client runs; nothing to do";
    return TRELK_OK;
  }
  const int status = guarded("startup", [&] { return facade()->initialise(homeDir); });
  if (status != TRELK_OK) {
    destroyFacade();
    return status;
  }
  std::lock_guard<std::mutex> lock(stateMutex);
  state = State::kRunning;
  return TRELK_OK;
}

int TrelkClientFacade::shutdown() {
  std::lock_guard<std::mutex> lifecycle(lifecycleMutex());
  {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (state != State::kRunning) return TRELK_NOT_INITIALIZED;
    state = State::kStopping;
  }
  TLOG_INFO << "Shutting down";
  // Calls blocked in a connect or an exchange hold the call lock; a logged-out session ends them.
  (void)guarded("shutdown", [] {
    facade()->logoutAll();
    return TRELK_OK;
  });
  // So do calls waiting for a download (a web UI page installing a bundle, a portal form).
  CurlClient::abortTransfers();
  std::unique_lock<std::shared_mutex> exclusive(callLock());
  // Joins the refreshers, then ends the sessions here (those calls opened meanwhile too): before
  // the pool their framings run on goes.
  destroyFacade();
  TrelkIoServiceSingleton::cleanup();
  TLOG_INFO << "Shut down";
  LogHandle::stop();
  std::lock_guard<std::mutex> lock(stateMutex);
  state = State::kStopped;
  return TRELK_OK;
}

int TrelkClientFacade::installDefaultStaticResources() {
  return withFacade("installDefaultStaticResources", [](TrelkClientFacadeImpl& impl) {
    return impl.installDefaultStaticResources();
  });
}

int TrelkClientFacade::openSession(const std::string& user, const std::string& password, int& event,
                                   Handle& handle) {
  return withFacade("openSession", [&](TrelkClientFacadeImpl& impl) {
    return impl.openSession(user, password, event, handle);
  });
}

int TrelkClientFacade::closeSession(Handle handle) {
  return withFacade("closeSession",
                    [&](TrelkClientFacadeImpl& impl) { return impl.closeSession(handle); });
}

int TrelkClientFacade::rpcInvoke(Handle handle, const std::string& url, std::string& json) {
  return withFacade("rpcInvoke",
                    [&](TrelkClientFacadeImpl& impl) { return impl.rpcInvoke(handle, url, json); });
}

int TrelkClientFacade::rpcSetDefaultInterface(Handle handle, const std::string& xml,
                                              std::string& message) {
  return withFacade("rpcSetDefaultInterface", [&](TrelkClientFacadeImpl& impl) {
    return impl.rpcSetDefaultInterface(handle, xml, message);
  });
}

int TrelkClientFacade::rpcSetInterface(Handle handle, const std::string& host,
                                       const std::string& xml, std::string& message) {
  return withFacade("rpcSetInterface", [&](TrelkClientFacadeImpl& impl) {
    return impl.rpcSetInterface(handle, host, xml, message);
  });
}

int TrelkClientFacade::fetchUrl(Handle handle, const std::string& url, const std::string& body,
                                const std::string& bodyMimeType, bool isPost, std::string& bytes,
                                std::string& mimeType) {
  return withFacade("fetchUrl", [&](TrelkClientFacadeImpl& impl) {
    return impl.fetchUrl(handle, url, body, bodyMimeType, isPost, bytes, mimeType);
  });
}

int TrelkClientFacade::fetchUrl(Handle handle, const std::string& url, const std::string& body,
                                const std::string& bodyMimeType, bool isPost,
                                const std::map<std::string, std::string>& headers,
                                std::string& bytes, std::string& mimeType) {
  std::map<std::string, std::string> lower;
  for (const auto& header : headers) lower[to_lowercase(header.first)] = header.second;
  return withFacade("fetchUrl", [&](TrelkClientFacadeImpl& impl) {
    return impl.fetchUrl(handle, url, body, bodyMimeType, isPost, bytes, mimeType, &lower);
  });
}

}  // namespace trelk

/*
 * Maps handles to open sessions and carries each call to the session it names. A call looks its
 * session up under mutex_, takes its own share and works without the lock, so a close running
 * meanwhile cannot destroy the session beneath it. Opening stores a session only after its login;
 * closing takes it out of the map first and ends it afterwards. The destructor ends the sessions
 * still in the map.
 */
#include "app/client/api/trelk_client_facade_impl.h"

#include <atomic>
#include <sstream>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>
#include <boost/shared_ptr.hpp>

#include "app/client/api/api_session.h"
#include "app/client/api/trelk_status.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_history.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/session/trelk_session.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/static_resources.h"
#include "util/data_chunk.h"
#include "util/trelk_application.h"
#include "util/trelk_events.h"
#include "util/trelk_singleton.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {

const char* const kLogName = "trelk-api-log";

// Kept for the life of the process: every start-up runs it again in the same directory.
TrelkApplication& application() {
  static TrelkApplication instance;
  return instance;
}

// Process-wide, so that no handle of an earlier start-up is given out again.
TrelkClientFacadeImpl::Handle nextHandle() {
  // Counting up before returning makes the first handle 1, so 0 is not handed out, and the atomic
  // step gives concurrent logins different handles.
  static std::atomic<TrelkClientFacadeImpl::Handle> last{0};
  return ++last;
}

}  // namespace

TrelkClientFacadeImpl::~TrelkClientFacadeImpl() { closeAll(); }

int TrelkClientFacadeImpl::initialise(const std::string& homeDir) {
  CommonEnvironment* environment = Environment::accessInstance(false);
  environment->setTrelkUserDataDir(homeDir);
  std::string dir;
  if (!environment->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false))) {
    TLOG_ERROR << "Start-up failed: the user data directory " << homeDir << " cannot be used";
    return TRELK_DATA_DIR_ERROR;
  }
  if (!application().initClient(nullptr, kLogName, false, "")) {
    TLOG_ERROR << "Start-up failed: the client application could not start in " << dir;
    return TRELK_STARTUP_FAILED;
  }
  Singleton<MagicHistory>::accessInstance(false)->listenForConnects();
  TLOG_INFO << "Client started in " << dir;
  return TRELK_OK;
}

int TrelkClientFacadeImpl::installDefaultStaticResources() {
  std::lock_guard<std::mutex> lock(mutex_);
  return StaticResources::installFiles() ? TRELK_OK : TRELK_FAILED;
}

int TrelkClientFacadeImpl::openSession(const std::string& user, const std::string& password,
                                       int& event, Handle& handle) {
  const std::shared_ptr<TrelkSession> session = TrelkSession::create();
  if (!session) {
    event = Event::INITIALIZATION_ERROR;
    TLOG_ERROR << "No session could be made for " << user;
    return TRELK_FAILED;
  }
  // The new session goes into the map only if this login succeeds; on failure the local share is
  // dropped on return and handle stays as the caller passed it.
  if (!session->login(user, password, event, false, boost::shared_ptr<ControllerResolver>(), 0)) {
    TLOG_WARN << "Login of " << user << " failed with " << Event::name(event);
    return TRELK_FAILED;
  }
  auto api = std::make_shared<ApiSession>(session);
  const Handle made = nextHandle();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_[made] = std::move(api);
  }
  handle = made;
  TLOG_INFO << "Session " << made << " opened for " << user;
  return TRELK_OK;
}

// Of two closes of the same handle only the first finds the entry; the second gets
// TRELK_INVALID_HANDLE. A call that took its share earlier keeps the object alive until it
// returns.
int TrelkClientFacadeImpl::closeSession(Handle handle) {
  std::shared_ptr<ApiSession> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(handle);
    if (found == sessions_.end()) return TRELK_INVALID_HANDLE;
    // Moving the share out before the erase keeps the session from being destroyed under mutex_,
    // and lets end() run after the lock is released, where a slow logout or join holds up no other
    // lookup.
    session = std::move(found->second);
    sessions_.erase(found);
  }
  end(*session);
  TLOG_INFO << "Session " << handle << " closed";
  return TRELK_OK;
}

// The share is copied while the lock is held; a reference into the map would dangle once
// closeSession erased the entry.
std::shared_ptr<ApiSession> TrelkClientFacadeImpl::session(Handle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(handle);
  return found != sessions_.end() ? found->second : nullptr;
}

std::string TrelkClientFacadeImpl::jsonError(int event, const std::string& message) {
  std::string header;
  std::string body;
  (void)detailedMessage(event, header, body, "", Configuration::instance->urlSupport(false),
                        message);
  std::ostringstream text;
  text << MagicContextImpl::renderJSONErrorValue(event, header, body, message);
  return text.str();
}

int TrelkClientFacadeImpl::rpcInvoke(Handle handle, const std::string& url, std::string& json) {
  const std::shared_ptr<ApiSession> api = session(handle);
  if (!api) return TRELK_INVALID_HANDLE;
  std::string result;
  int error = 0;
  std::string message;
  if (api->rpcManager().invoke(url, result, error, message)) {
    json = result;
    return TRELK_OK;
  }
  json = rpcFailure(url, error, message);
  return TRELK_FAILED_WITH_JSON_MESSAGE;
}

std::string TrelkClientFacadeImpl::rpcFailure(const std::string& url, int error,
                                              const std::string& message) {
  // A failure is never reported as success, whatever the layers below wrote.
  if (error == 0) error = Event::INTERNAL_ERROR;
  // Logged after the zero check, so the log and the JSON text name the same event.
  TLOG_ERROR << "rpcInvoke on " << url << " failed with status " << error;
  return jsonError(error, message);
}

int TrelkClientFacadeImpl::rpcSetDefaultInterface(Handle handle, const std::string& xml,
                                                  std::string& message) {
  const std::shared_ptr<ApiSession> api = session(handle);
  if (!api) return TRELK_INVALID_HANDLE;
  return api->rpcManager().setDefaultInterface(xml, message) ? TRELK_OK : TRELK_FAILED;
}

int TrelkClientFacadeImpl::rpcSetInterface(Handle handle, const std::string& host,
                                           const std::string& xml, std::string& message) {
  const std::shared_ptr<ApiSession> api = session(handle);
  if (!api) return TRELK_INVALID_HANDLE;
  return api->rpcManager().setInterfaceForHost(host, xml, message) ? TRELK_OK : TRELK_FAILED;
}

int TrelkClientFacadeImpl::fetchUrl(Handle handle, const std::string& url, const std::string& body,
                                    const std::string& bodyMimeType, bool isPost,
                                    std::string& bytes, std::string& mimeType,
                                    const std::map<std::string, std::string>* headers) {
  const std::shared_ptr<ApiSession> api = session(handle);
  if (!api) return TRELK_INVALID_HANDLE;
  boost::shared_ptr<DataChunk> chunk;
  std::string mime;
  // The caller's bytes and mimeType are written only past this point, so a failed request leaves
  // both as they were.
  if (!api->requestHandler().handleUrl(url, body, bodyMimeType, isPost, chunk, mime, headers))
    return TRELK_FAILED;
  // The explicit size keeps NUL bytes in a binary answer. A handled request without a chunk still
  // succeeds, with empty bytes.
  bytes = chunk ? std::string(chunk->getBuffer(), chunk->getSize()) : std::string();
  mimeType = mime;
  return TRELK_OK;
}

void TrelkClientFacadeImpl::logoutAll() {
  std::vector<std::shared_ptr<ApiSession>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shares are copied and the map is left as it is: the logouts run without mutex_, and a
    // later closeAll still finds these sessions and joins their refreshers.
    for (const auto& entry : sessions_) open.push_back(entry.second);
  }
  for (const auto& session : open) (void)session->session().logout();
}

void TrelkClientFacadeImpl::closeAll() {
  std::map<Handle, std::shared_ptr<ApiSession>> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap empties the map in one step, so a second closeAll, such as the destructor's after
    // an explicit one, does not end the same sessions again.
    open.swap(sessions_);
  }
  for (const auto& entry : open) end(*entry.second);
  // The shares go only after the loop has ended each session. One still used by a call lives on
  // until that call drops its share.
  open.clear();
}

void TrelkClientFacadeImpl::end(ApiSession& api) {
  SessionInterface& session = api.session();
  (void)session.logout();
  // The refresher may hold the session: once it is joined, the caller's share is the last one
  // but for calls still running on it.
  if (const std::shared_ptr<HtmlDDManager> manager = session.htmlDDManager()) manager->stop();
}

}  // namespace trelk

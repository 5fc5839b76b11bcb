#pragma once
// The engine's side of the client API: its start-up in the user data directory and the open
// sessions by handle. A lazy singleton (Singleton<TrelkClientFacadeImpl>): start-up makes it,
// shut-down destroys it; TrelkClientFacade reaches it only while it runs and guards its life with
// the call lock.
//
// The mutex guards the session map only: calls look their session up under it and run outside
// it, so that calls on sessions run concurrently; no login, logout or device call runs under it.
// Installing the static resources runs under it, so that two installs never write at once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/trelk_singleton.h"

namespace trelk {

class ApiSession;

class TrelkClientFacadeImpl : public Singleton<TrelkClientFacadeImpl> {
 public:
  using Handle = uint64_t;

  TrelkClientFacadeImpl() = default;
  // closeAll().
  ~TrelkClientFacadeImpl();
  TrelkClientFacadeImpl(const TrelkClientFacadeImpl&) = delete;
  TrelkClientFacadeImpl& operator=(const TrelkClientFacadeImpl&) = delete;

  // The start-up after logging started; a TrelkStatus.
  int initialise(const std::string& homeDir);
  int installDefaultStaticResources();

  int openSession(const std::string& user, const std::string& password, int& event, Handle& handle);
  // Logs the session out, stops and joins its driver refresher and forgets the handle.
  int closeSession(Handle handle);
  int rpcInvoke(Handle handle, const std::string& url, std::string& json);
  int rpcSetDefaultInterface(Handle handle, const std::string& xml, std::string& message);
  int rpcSetInterface(Handle handle, const std::string& host, const std::string& xml,
                      std::string& message);
  // `headers` (names lower-case) as the web UI's handler takes them; null when the host gave none.
  int fetchUrl(Handle handle, const std::string& url, const std::string& body,
               const std::string& bodyMimeType, bool isPost, std::string& bytes,
               std::string& mimeType, const std::map<std::string, std::string>* headers = nullptr);

  // Logs every open session out; the handles stay valid.
  void logoutAll();
  // Ends every open session (as closeSession does) and lets it go on this thread.
  void closeAll();

  // The open session of `handle`; null when there is none.
  std::shared_ptr<ApiSession> session(Handle handle);

  // The JSON error text of a failed call of `url`, logged; an error code of 0 is reported as
  // 2000025 (INTERNAL_ERROR), never as success.
  static std::string rpcFailure(const std::string& url, int error, const std::string& message);

 private:
  // The API's JSON error text of an event and its message.
  static std::string jsonError(int event, const std::string& message);
  // Logs the session out and stops and joins its driver refresher.
  static void end(ApiSession& api);

  std::mutex mutex_;
  std::map<Handle, std::shared_ptr<ApiSession>> sessions_;
};

}  // namespace trelk

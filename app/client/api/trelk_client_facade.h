#pragma once
// The client API: start-up and shut-down of the engine, sessions by handle, device calls by URL
// (RPC) and web UI requests. Every call answers with a TrelkStatus.
//
// Calls may come from any thread at once. Each holds the call lock shared for its whole run.
// Before start-up, after a failed one and once shut-down has begun, calls answer
// TRELK_NOT_INITIALIZED. After a shut-down, start-up may run again.
//
// Shut-down ends what the engine started, in this order:
//   1. New calls are refused.
//   2. Every session logs out: its cached device connections close, so that exchanges running on
//      them end with an error, and its client peer stops (its workers joined), which ends the
//      calls blocked in a connect.
//   3. The call lock is taken exclusively: no call runs any more.
//   4. Each session's driver refresher is stopped and joined while the facade still holds the
//      session, so that no session (nor a framing its connections own) ends on that thread;
//      then the sessions, those that calls opened meanwhile too, end on the shutting-down thread.
//   5. The connections' event loops, then the shared io-service pool, are cleaned up: their
//      threads are joined, and no framing made on them is left.
//   6. Logging stops, last.
#include <cstdint>
#include <map>
#include <string>

#include "app/client/api/trelk_status.h"

namespace trelk {

class TrelkClientFacade {
 public:
  // A session handle: never 0, never given out twice in the process.
  using Handle = uint64_t;

  TrelkClientFacade() = delete;

  // Starts logging, makes `homeDir` the user data directory (TRELK_DATA_DIR_ERROR when it cannot
  // be used), starts the client application there (TRELK_STARTUP_FAILED when that fails) and
  // lets the browsing history listen for connects. A second start-up warns and answers TRELK_OK.
  static int startup(const std::string& homeDir);
  // Ends every session, cleans the shared io-service pool up and stops logging, in the order
  // above; TRELK_NOT_INITIALIZED when the engine does not run.
  static int shutdown();
  // Writes the built-in root certificates and guest profiles into the user data directory.
  static int installDefaultStaticResources();

  // Logs `user` in on a new session: TRELK_OK with `handle`, else TRELK_FAILED with the event
  // code in `event`.
  static int openSession(const std::string& user, const std::string& password, int& event,
                         Handle& handle);
  // Logs the session out and forgets its handle; calls still running on it end failing.
  static int closeSession(Handle handle);

  // Calls the device query that `url` names: TRELK_OK with the call's JSON text in `json`, or
  // TRELK_FAILED_WITH_JSON_MESSAGE with the JSON error text
  // {"error": {"body", "detail", "event", "header"}} in `json`.
  static int rpcInvoke(Handle handle, const std::string& url, std::string& json);
  // Sets the session's interface definition for hosts without one of their own, or for `host`;
  // an XML text that does not read gives TRELK_FAILED with `message` and keeps the earlier one.
  static int rpcSetDefaultInterface(Handle handle, const std::string& xml, std::string& message);
  static int rpcSetInterface(Handle handle, const std::string& host, const std::string& xml,
                             std::string& message);

  // Runs a web UI URL (or a device URL through the web UI) with the request's body, its MIME
  // type and whether it is a POST: TRELK_OK with the answer's bytes and MIME type, else
  // TRELK_FAILED.
  static int fetchUrl(Handle handle, const std::string& url, const std::string& body,
                      const std::string& bodyMimeType, bool isPost, std::string& bytes,
                      std::string& mimeType);
  // The same for a host that serves the web UI to a browser: `headers` are the request's HTTP
  // headers (names in any case; Origin, Referer and Host are read). A command that answers with
  // session data or changes state then runs only for a request with the session key or from the
  // engine's own pages (TRELK_FAILED otherwise). The form above is the host's own request.
  static int fetchUrl(Handle handle, const std::string& url, const std::string& body,
                      const std::string& bodyMimeType, bool isPost,
                      const std::map<std::string, std::string>& headers, std::string& bytes,
                      std::string& mimeType);
};

}  // namespace trelk

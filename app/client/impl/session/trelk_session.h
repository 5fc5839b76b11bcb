#pragma once
// The engine's session: one user's login (a running client peer on the user's stored profile),
// the session key the web UI hands out, the device-connection cache and the HTML driver manager.
//
// Locks: stateMutex_ only reads or swaps the peer, the e-mail, the key and the cache pointer;
// loginMutex_ serialises login, logout and setLocalSharedSecret (the peer's key table). A peer is
// started and stopped outside stateMutex_, so readers never wait for a login or a logout;
// getClientPeer may be empty just after isLoggedIn was true.
//
// The driver manager's refresher may hold the last reference, so the destructor may run on that
// thread: it stops the peer (whose workers are other threads) and lets the manager go, which
// does not join the thread it runs on.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "app/client/api/core/session_interface.h"

namespace trelk {

class Certificate;
class CertificateStore;

class TrelkSession : public SessionInterface, public std::enable_shared_from_this<TrelkSession> {
 public:
  // Bytes of the session key; its text is twice as many lower-case hex digits.
  static constexpr size_t kSessionKeyBytes = 32;

  // A session with its driver manager and a fresh session key. Empty, after an error line, when
  // the strong random generator fails (no session goes on with a guessable key) or the manager
  // cannot start its refresher.
  static std::shared_ptr<TrelkSession> create();
  // Logs out.
  ~TrelkSession() override;
  TrelkSession(const TrelkSession&) = delete;
  TrelkSession& operator=(const TrelkSession&) = delete;

  // --- BasicSessionInterface ---
  bool isLoggedIn() const override;
  boost::shared_ptr<ClientPeer> getClientPeer() override;
  bool abortPendingConnection(uint32_t connectId) override;

  // --- SessionInterface ---
  // The profile of `user` from "users" below the user data directory ("guest" with an empty
  // password), the roots of that directory, then a new running client peer "clientpeer-<n>" with
  // a new session key. Events: 1000100-1000104 from the certificate store, 2000004 without a user
  // data directory, 1000012 when the peer refuses the certificate, 2000024 when the peer cannot
  // initialise or run (or no new session key can be made). A peer made by a failed login is
  // stopped and released. A login that replaces the peer (`force` on a logged-in session) logs
  // out first; a new peer starts with an empty connection cache.
  bool login(const std::string& user, const std::string& password, int& event, bool force,
             boost::shared_ptr<ControllerResolver> resolver, int debugWebPort) override;
  // Ends the login: the cached device connections are closed and forgotten, so that calls
  // running on them end at once with an error and no later login reuses them; then the peer
  // stops. False when the session was not logged in.
  bool logout() override;
  std::string getSessionKey() const override;
  // Length first, then a constant-time comparison; a mismatch logs "session key check failed"
  // and nothing of either text.
  bool checkSessionKey(const std::string& key) const override;
  void getLastUsedEmail(std::string& email) override;
  std::shared_ptr<HtmlDDManager> htmlDDManager() override;
  std::shared_ptr<UTrelkConnectionManager> utrelkConnectionManager() override;
  // Hands the 16-byte key id and key to the client peer for LAN connects to `host`; false when a
  // size is wrong or the session is not logged in. Neither is logged.
  bool setLocalSharedSecret(const std::string& host, const std::string& keyId, const std::string& key) override;

  // Empties the device-connection cache; its connections are not closed (callers may still use
  // them).
  void clearConnections();

 private:
  TrelkSession() = default;

  // Under loginMutex_: swaps the peer out, closes and forgets the cached connections (calls
  // running on them end with an error), then stops the peer and waits for its workers. False
  // when there was no peer.
  bool logoutLocked();
  // Empties the connection cache and closes what it held.
  void closeConnections();
  // 32 bytes of the strong generator as hex; false when it failed.
  [[nodiscard]] static bool makeSessionKey(std::string& key);
  // The peer of a login from its certificate; empty with `event` set when it does not run.
  boost::shared_ptr<ClientPeer> startClientPeer(const std::shared_ptr<Certificate>& certificate, CertificateStore& store,
                                                const boost::shared_ptr<ControllerResolver>& resolver,
                                                int webPort, int& event);

  std::mutex loginMutex_;
  mutable std::mutex stateMutex_;
  boost::shared_ptr<ClientPeer> clientPeer_;
  std::string lastEmail_;
  std::string sessionKey_;
  std::shared_ptr<UTrelkConnectionManager> connections_;
  // Set once by create(); the manager keeps a weak pointer back.
  std::shared_ptr<HtmlDDManager> htmlDDManager_;
};

}  // namespace trelk

#pragma once
// The session of the engine as the layers below the client API see it. The client session
// implements both interfaces; the connection factory needs only the basic one, the web UI and
// the device-request layer the full one. Sessions are held by std::shared_ptr.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "util/clock.h"

class ClientPeer;

namespace trelk {

class ControllerResolver;
class HtmlDDManager;
class UTrelkConnectionManager;

class BasicSessionInterface {
 public:
  virtual ~BasicSessionInterface() {}

  // True while the session is logged in (it holds a client peer).
  virtual bool isLoggedIn() const = 0;
  // The session's client peer; empty when not logged in.
  virtual boost::shared_ptr<ClientPeer> getClientPeer() = 0;
  // Asks the client peer to abort the connect `connectId`; false when not logged in.
  virtual bool abortPendingConnection(uint32_t connectId) = 0;
};

class SessionInterface : public BasicSessionInterface {
 public:
  ~SessionInterface() override {}

  // Logs in with the stored profile of `user` ("guest" takes an empty password). When already
  // logged in, true at once unless `force` is set, which logs out first. On failure false with
  // the event code in `event` (1000100 when no certificate of the user is stored). The client
  // peer's diagnostic pages listen on `debugWebPort` (0: the configured port).
  virtual bool login(const std::string& user, const std::string& password, int& event, bool force,
                     boost::shared_ptr<ControllerResolver> resolver, int debugWebPort) = 0;
  // Stops the session's client peer; false when not logged in.
  virtual bool logout() = 0;
  // The text form of the session key.
  virtual std::string getSessionKey() const = 0;
  // True when `key` equals the text form of the session key (exact comparison); a mismatch is
  // logged as "session key check failed".
  virtual bool checkSessionKey(const std::string& key) const = 0;
  // Writes the user name given to the most recent login (set when that login starts); empty
  // when there was none.
  virtual void getLastUsedEmail(std::string& email) = 0;
  // The session's HTML driver manager.
  virtual std::shared_ptr<HtmlDDManager> htmlDDManager() = 0;
  // The session's device-connection cache, created on first use under the session's mutex.
  virtual std::shared_ptr<UTrelkConnectionManager> utrelkConnectionManager() = 0;
  // Sets the pre-shared LAN key of `host`: a 16-byte key id and a 16-byte key. False when a
  // size is wrong or the session is not logged in.
  virtual bool setLocalSharedSecret(const std::string& host, const std::string& keyId, const std::string& key) = 0;
  // The clock the web UI's own waits run on (the network probe's limit among them).
  virtual std::shared_ptr<Clock> clock() { return realClock(); }
};

}  // namespace trelk

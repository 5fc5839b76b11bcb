#pragma once
// The one test session: a recording double of the engine session for the layers below the
// client API. Every call is safe from any thread (one mutex). Extend it; never write a second.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/client/api/core/session_interface.h"

namespace trelk {
namespace test {

class TestSession : public SessionInterface {
 public:
  struct Login {
    std::string user;
    bool force;
    int webPort;
  };
  // The answer of one login: its result and, for a failure, the event it writes.
  struct LoginScript {
    bool result;
    int event;
  };
  struct SharedSecret {
    std::string host;
    std::string keyId;
    std::string key;
  };
  // The client-peer part: what a successful login starts, what logout stops and how an abort
  // reaches the peer. Without hooks the session only records. The hooks run outside the
  // session's mutex; tests/support/test_session_client_peer.h makes hooks for a real client peer.
  struct ClientPeerHooks {
    // The session's running client peer; empty on failure, with `event` set.
    std::function<boost::shared_ptr<ClientPeer>(int& event)> start;
    std::function<void(const boost::shared_ptr<ClientPeer>&)> stop;
    std::function<void(const boost::shared_ptr<ClientPeer>&, uint32_t connectId)> abort;
  };

  TestSession() = default;
  // Stops a client peer that a hook started and no logout stopped.
  ~TestSession() override {
    if (hooks_.stop && clientPeer_) hooks_.stop(clientPeer_);
  }
  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  // --- set up by the test ---

  // Answers the next logins in turn; once used up, every login succeeds.
  void scriptLogin(bool result, int event = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginScripts_.push_back(LoginScript{result, event});
  }
  void setSessionKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionKey_ = key;
  }
  void setAbortResult(bool result) {
    std::lock_guard<std::mutex> lock(mutex_);
    abortResult_ = result;
  }
  // The old value goes with the argument, after the lock: its destructor may take locks that are
  // taken before this one elsewhere (a manager's own, the driver manager's).
  template <typename T>
  void swapOut(T& field, T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(field, value);
  }
  void setClientPeer(boost::shared_ptr<ClientPeer> peer) { swapOut(clientPeer_, peer); }
  void setClientPeerHooks(ClientPeerHooks hooks) { swapOut(hooks_, hooks); }
  void setHtmlDDManager(std::shared_ptr<HtmlDDManager> manager) {
    swapOut(htmlDDManager_, manager);
  }
  void setUTrelkConnectionManager(std::shared_ptr<UTrelkConnectionManager> manager) {
    swapOut(connectionManager_, manager);
  }
  // The clock of the web UI's waits; the real clock until set.
  void setClock(std::shared_ptr<::trelk::Clock> clock) { swapOut(clock_, clock); }

  // --- read by the test ---

  std::vector<Login> logins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
  }
  int logouts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logouts_;
  }
  std::vector<uint32_t> abortedConnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
  }
  std::vector<SharedSecret> sharedSecrets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sharedSecrets_;
  }

  // --- SessionInterface ---

  bool isLoggedIn() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return loggedIn_;
  }
  boost::shared_ptr<ClientPeer> getClientPeer() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientPeer_;
  }
  // Records the id; answers the scripted result (default true) whatever the login state. With
  // client-peer hooks: false when not logged in, else the peer is told first.
  bool abortPendingConnection(uint32_t connectId) override {
    std::unique_lock<std::mutex> lock(mutex_);
    aborted_.push_back(connectId);
    if (!hooks_.abort) return abortResult_;
    if (!loggedIn_ || !clientPeer_) return false;
    const boost::shared_ptr<ClientPeer> peer = clientPeer_;
    const auto abort = hooks_.abort;
    const bool result = abortResult_;
    lock.unlock();
    abort(peer, connectId);
    return result;
  }
  bool login(const std::string& user, const std::string& /*password*/, int& event, bool force,
             boost::shared_ptr<ControllerResolver> /*resolver*/, int debugWebPort) override {
    std::unique_lock<std::mutex> lock(mutex_);
    lastEmail_ = user;
    logins_.push_back(Login{user, force, debugWebPort});
    LoginScript script{true, 0};
    if (!loginScripts_.empty()) {
      script = loginScripts_.front();
      loginScripts_.pop_front();
    }
    if (!script.result) {
      event = script.event;
      return false;
    }
    if (hooks_.start && !clientPeer_) {
      const auto start = hooks_.start;
      lock.unlock();
      int failure = 0;
      boost::shared_ptr<ClientPeer> peer = start(failure);
      lock.lock();
      if (!peer) {
        event = failure;
        return false;
      }
      clientPeer_ = std::move(peer);
    }
    loggedIn_ = true;
    return true;
  }
  bool logout() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++logouts_;
    const bool was = loggedIn_;
    loggedIn_ = false;
    if (!hooks_.stop || !clientPeer_) return was;
    boost::shared_ptr<ClientPeer> peer;
    peer.swap(clientPeer_);
    const auto stop = hooks_.stop;
    lock.unlock();
    stop(peer);
    return was;
  }
  std::string getSessionKey() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessionKey_;
  }
  bool checkSessionKey(const std::string& key) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return key == sessionKey_;
  }
  void getLastUsedEmail(std::string& email) override {
    std::lock_guard<std::mutex> lock(mutex_);
    email = lastEmail_;
  }
  std::shared_ptr<HtmlDDManager> htmlDDManager() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return htmlDDManager_;
  }
  std::shared_ptr<UTrelkConnectionManager> utrelkConnectionManager() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectionManager_;
  }
  // Records the call; true when key id and key are 16 bytes each.
  bool setLocalSharedSecret(const std::string& host, const std::string& keyId, const std::string& key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sharedSecrets_.push_back(SharedSecret{host, keyId, key});
    return keyId.size() == 16 && key.size() == 16;
  }
  std::shared_ptr<::trelk::Clock> clock() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return clock_ ? clock_ : realClock();
  }

 private:
  mutable std::mutex mutex_;
  bool loggedIn_ = false;
  std::deque<LoginScript> loginScripts_;
  std::vector<Login> logins_;
  int logouts_ = 0;
  std::string lastEmail_;
  std::string sessionKey_;
  bool abortResult_ = true;
  std::vector<uint32_t> aborted_;
  std::vector<SharedSecret> sharedSecrets_;
  boost::shared_ptr<ClientPeer> clientPeer_;
  std::shared_ptr<HtmlDDManager> htmlDDManager_;
  std::shared_ptr<UTrelkConnectionManager> connectionManager_;
  ClientPeerHooks hooks_;
  std::shared_ptr<::trelk::Clock> clock_;
};

}  // namespace test
}  // namespace trelk

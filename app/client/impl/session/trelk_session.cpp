#include "app/client/impl/session/trelk_session.h"

#include <openssl/crypto.h>

#include <atomic>
#include <exception>
#include <sstream>
#include <utility>

#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/clientpeer/client_peer.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_lists.h"
#include "crypto/certificate.h"
#include "crypto/certificate_store.h"
#include "crypto/random.h"
#include "util/buffer.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {
namespace {

const char kGuest[] = "guest";
constexpr size_t kLocalSecretBytes = 16;

// Names the client peers of every session of the process apart.
std::atomic<unsigned> clientPeerCounter{0};

// Stops a peer and waits for its workers; the caller then lets its pointer go, so the deleter
// stops it once more and deletes it.
void stopClientPeer(const boost::shared_ptr<ClientPeer>& peer) {
  peer->stop(false);
  peer->waitUntilStopped();
}

}  // namespace

std::shared_ptr<TrelkSession> TrelkSession::create() {
  std::shared_ptr<TrelkSession> session(new TrelkSession());
  if (!makeSessionKey(session->sessionKey_)) {
    TLOG_ERROR << "No session: the random generator gave no session key";
    return nullptr;
  }
  std::ostringstream name;
  name << "HtmlDDManager-" << static_cast<const void*>(session.get());
  try {
    session->htmlDDManager_ = std::make_shared<HtmlDDManager>(name.str(), session);
  } catch (const std::exception& e) {
    TLOG_ERROR << "No session: the HTML driver manager could not start: " << e.what();
    return nullptr;
  }
  return session;
}

TrelkSession::~TrelkSession() {
  std::lock_guard<std::mutex> login(loginMutex_);
  (void)logoutLocked();
}

bool TrelkSession::makeSessionKey(std::string& key) {
  uint8_t bytes[kSessionKeyBytes];
  if (!Random(true).random(bytes, sizeof bytes)) return false;
  std::ostringstream text;
  text << BufPHShort(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  key = text.str();
  return true;
}

bool TrelkSession::isLoggedIn() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return static_cast<bool>(clientPeer_);
}

boost::shared_ptr<ClientPeer> TrelkSession::getClientPeer() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return clientPeer_;
}

bool TrelkSession::abortPendingConnection(uint32_t connectId) {
  const boost::shared_ptr<ClientPeer> peer = getClientPeer();
  if (!peer) {
    TLOG_DEBUG << "Not logged in: no connect " << connectId << " to abort";
    return false;
  }
  peer->abortConnection(connectId);
  return true;
}

bool TrelkSession::login(const std::string& user, const std::string& password, int& event, bool force,
                         boost::shared_ptr<ControllerResolver> resolver, int debugWebPort) {
  std::lock_guard<std::mutex> login(loginMutex_);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastEmail_ = user;
  }
  if (isLoggedIn()) {
    if (!force) {
      TLOG_DEBUG << "Already logged in as " << user;
      return true;
    }
    (void)logoutLocked();
  }
  std::string dataDir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
    event = Event::DATA_DIR_ACCESS_ERROR;
    TLOG_ERROR << "Login of " << user << " failed (" << event << "): " << Event::name(event);
    return false;
  }
  CertificateStore store(dataDir);
  int error = 0;
  std::shared_ptr<Certificate> certificate =
      CertListUser(store, true).getCertificate(user, user == kGuest ? std::string() : password, error, false);
  if (!certificate) {
    event = error;
    TLOG_ERROR << "Login of " << user << " failed (" << event << "): " << Event::name(event);
    return false;
  }
  std::string key;
  if (!makeSessionKey(key)) {
    event = Event::INITIALIZATION_ERROR;
    TLOG_ERROR << "Login of " << user << " failed: the random generator gave no session key";
    return false;
  }
  boost::shared_ptr<ClientPeer> peer = startClientPeer(certificate, store, resolver, debugWebPort, event);
  if (!peer) return false;
  const std::string peerName = peer->getName();
  // Whatever a call of the last login cached after its logout goes too.
  closeConnections();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    clientPeer_.swap(peer);
    sessionKey_.swap(key);
  }
  TLOG_INFO << "Logged in as " << user << " on " << peerName;
  return true;
}

boost::shared_ptr<ClientPeer> TrelkSession::startClientPeer(const std::shared_ptr<Certificate>& certificate,
                                                            CertificateStore& store,
                                                            const boost::shared_ptr<ControllerResolver>& resolver,
                                                            int webPort, int& event) {
  const std::string name = "clientpeer-" + std::to_string(++clientPeerCounter);
  boost::shared_ptr<ClientPeer> peer = ClientPeer::create(name, nullptr, resolver, webPort);
  (void)store.enumerateRootCertificates(peer->getRootStore());
  int error = 0;
  if (!peer->setCertificate(certificate)) {
    error = Event::CANNOT_VERIFY_CLIENT_CERTIFICATE;
    TLOG_ERROR << "CP: certificate refused (" << error << "): " << Event::name(error);
  } else if (!peer->initialise(error)) {
    TLOG_ERROR << "CP: Could not initialise: " << error << " (" << Event::name(error) << ")";
    error = Event::INITIALIZATION_ERROR;
  } else if (!peer->run()) {
    TLOG_ERROR << "CP: run() failed";
    error = Event::INITIALIZATION_ERROR;
  } else {
    return peer;
  }
  event = error;
  stopClientPeer(peer);
  return nullptr;
}

bool TrelkSession::logout() {
  std::lock_guard<std::mutex> login(loginMutex_);
  return logoutLocked();
}

bool TrelkSession::logoutLocked() {
  boost::shared_ptr<ClientPeer> peer;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    peer.swap(clientPeer_);
  }
  // A connection the peer opened is not the next login's, and an exchange running on one ends
  // now, not at its deadline.
  closeConnections();
  if (!peer) return false;
  TLOG_INFO << "Logging out of " << peer->getName();
  stopClientPeer(peer);
  return true;
}

void TrelkSession::closeConnections() {
  std::shared_ptr<UTrelkConnectionManager> connections;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connections = connections_;
  }
  if (connections) connections->closeAll();
}

std::string TrelkSession::getSessionKey() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return sessionKey_;
}

bool TrelkSession::checkSessionKey(const std::string& key) const {
  bool same = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    same = key.size() == sessionKey_.size() && CRYPTO_memcmp(key.data(), sessionKey_.data(), key.size()) == 0;
  }
  if (!same) TLOG_WARN << "session key check failed";
  return same;
}

void TrelkSession::getLastUsedEmail(std::string& email) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  email = lastEmail_;
}

std::shared_ptr<HtmlDDManager> TrelkSession::htmlDDManager() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return htmlDDManager_;
}

std::shared_ptr<UTrelkConnectionManager> TrelkSession::utrelkConnectionManager() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!connections_) connections_ = std::make_shared<UTrelkConnectionManager>();
  return connections_;
}

void TrelkSession::clearConnections() { utrelkConnectionManager()->clear(); }

bool TrelkSession::setLocalSharedSecret(const std::string& host, const std::string& keyId, const std::string& key) {
  if (keyId.size() != kLocalSecretBytes || key.size() != kLocalSecretBytes) {
    TLOG_ERROR << "Local shared secret for " << host << " refused: key id and key must be " << kLocalSecretBytes
               << " bytes each";
    return false;
  }
  std::lock_guard<std::mutex> login(loginMutex_);
  const boost::shared_ptr<ClientPeer> peer = getClientPeer();
  if (!peer) {
    TLOG_ERROR << "Local shared secret for " << host << " refused: not logged in";
    return false;
  }
  if (!peer->setSharedKey(host, keyId.data(), key.data())) return false;
  TLOG_DEBUG << "Local shared secret set for " << host;
  return true;
}

}  // namespace trelk

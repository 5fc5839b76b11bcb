#include "app/client/impl/portal/portal_facade.h"

#include "app/client/impl/portal/portal_replies.h"
#include "app/client/impl/portal/profile_producers.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_lists.h"
#include "crypto/certificate_store.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {
const char* const kEmptyResponse = "Empty response from server.";
}  // namespace

PortalFacadeImpl::PortalFacadeImpl(const std::string& host, const PortalSettings& settings)
    : host_(host), settings_(settings) {}

bool PortalFacadeImpl::signup(const std::string& email, const std::string& password, int& ec, std::string& msg,
                              const std::string& sessionId) {
  ec = Event::INTERNAL_ERROR;
  std::string body = "email=" + HttpUtils::urlencode(email) + "&password=" + HttpUtils::urlencode(password);
  // The web UI's own session id: letters only, sent as it is.
  if (!sessionId.empty()) body += "&sessionid=" + sessionId;
  const auto response = settings_.post(host_, settings_.signupPath, body);
  if (!PortalSettings::isSuccess(response) || response->body.empty()) {
    msg = kEmptyResponse;
    TLOG_ERROR << "parse failed: " << msg;
    return false;
  }
  TLOG_DEBUG << "Got response from signup server: " << response->body;
  return PortalReplies::parseSignup(response->body, email, ec, msg);
}

bool PortalFacadeImpl::requestPasswordReset(const std::string& email) {
  const std::string url = settings_.url(host_, settings_.resetPath);
  const auto response = settings_.post(host_, settings_.resetPath, "email=" + HttpUtils::urlencode(email));
  TLOG_TRACE << "Sent password reset request for user " << email << " to " << url;
  if (!PortalSettings::isSuccess(response)) return false;
  // The profile goes only once a reset mail is on its way: without one it is still the user's
  // way in.
  std::string dataDir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dataDir, Configuration::instance->dataDir(false))) {
    TLOG_ERROR << "Could not access Trelk data directory";
    return true;
  }
  CertificateStore store(dataDir);
  (void)store.initCertificateStore();
  CertListUser users(store, true);
  if (users.removeCert(email) == CertFileCache::OK) {
    TLOG_INFO << "Removed certificate and private key for '" << email << "'";
  } else {
    TLOG_WARN << "Could not remove certificate and private key for '" << email << "'";
  }
  return true;
}

bool PortalFacadeImpl::createClientProfile(const std::string& email, const std::string& password,
                                           const std::string& token, int& ec, std::string& msg) {
  TokenClientProfileProducer producer(host_, settings_, email, password, token);
  return producer.createProfile(ec, msg);
}

bool PortalFacadeImpl::createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                       const std::string& portalPassword, int& ec,
                                                       std::string& msg) {
  UserPasswordClientProfileProducer producer(host_, settings_, email, keyPassword, portalPassword);
  return producer.createProfile(ec, msg);
}

bool PortalFacadeImpl::createDevice(const std::string& email, const std::string& keyPassword,
                                    const std::string& portalPassword, const std::string& description,
                                    std::string& hostname, int& ec, std::string& msg) {
  UserPasswordDeviceProfileProducer producer(host_, settings_, email, keyPassword, portalPassword, description);
  if (!producer.createProfile(ec, msg) || !producer.hostnameSet()) return false;
  hostname = producer.generatedHostname();
  return true;
}

PortalFacade::PortalFacade(const std::string& host) : PortalFacade(host, PortalSettings::fromConfiguration()) {}

PortalFacade::PortalFacade(const std::string& host, const PortalSettings& settings)
    : impl_(std::make_unique<PortalFacadeImpl>(host, settings)) {}

PortalFacade::~PortalFacade() = default;

bool PortalFacade::signup(const std::string& email, const std::string& password, int& ec, std::string& msg,
                          const std::string& sessionId) {
  return impl_->signup(email, password, ec, msg, sessionId);
}

bool PortalFacade::requestPasswordReset(const std::string& email) { return impl_->requestPasswordReset(email); }

bool PortalFacade::createClientProfile(const std::string& email, const std::string& password,
                                       const std::string& token, int& ec, std::string& msg) {
  return impl_->createClientProfile(email, password, token, ec, msg);
}

bool PortalFacade::createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                   const std::string& portalPassword, int& ec, std::string& msg) {
  return impl_->createClientProfileExistingUser(email, keyPassword, portalPassword, ec, msg);
}

bool PortalFacade::createDevice(const std::string& email, const std::string& keyPassword,
                                const std::string& portalPassword, const std::string& description,
                                std::string& hostname, int& ec, std::string& msg) {
  return impl_->createDevice(email, keyPassword, portalPassword, description, hostname, ec, msg);
}

bool PortalFacade::checkForUpdate(const std::string& /*currentVersion*/, std::string& /*newVersion*/,
                                  std::string& /*url*/) {
  return false;
}

}  // namespace trelk

#pragma once
// The client of the web portal for one portal host: sign-up, password reset and profiles whose
// certificates the portal signs. Made on the stack for one call; every call blocks the caller's
// thread for its HTTPS form posts. Passwords go only into request bodies, never into a log.
#include <memory>
#include <string>

#include "app/client/impl/portal/portal_settings.h"

namespace trelk {

class PortalFacadeImpl {
 public:
  PortalFacadeImpl(const std::string& host, const PortalSettings& settings);

  [[nodiscard]] bool signup(const std::string& email, const std::string& password, int& ec, std::string& msg,
                            const std::string& sessionId);
  [[nodiscard]] bool requestPasswordReset(const std::string& email);
  [[nodiscard]] bool createClientProfile(const std::string& email, const std::string& password,
                                         const std::string& token, int& ec, std::string& msg);
  [[nodiscard]] bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                     const std::string& portalPassword, int& ec, std::string& msg);
  [[nodiscard]] bool createDevice(const std::string& email, const std::string& keyPassword,
                                  const std::string& portalPassword, const std::string& description,
                                  std::string& hostname, int& ec, std::string& msg);

 private:
  const std::string host_;
  const PortalSettings settings_;
};

class PortalFacade {
 public:
  // With the portal settings of the configuration.
  explicit PortalFacade(const std::string& host);
  PortalFacade(const std::string& host, const PortalSettings& settings);
  ~PortalFacade();
  PortalFacade(const PortalFacade&) = delete;
  PortalFacade& operator=(const PortalFacade&) = delete;

  // Creates a portal account. The web UI passes its session id, the API an empty one.
  [[nodiscard]] bool signup(const std::string& email, const std::string& password, int& ec, std::string& msg,
                            const std::string& sessionId);
  // Asks the portal to mail a password reset; true when it answered 200-299. Only then are the
  // user's local certificate and key removed: with no mail coming, the profile stays usable.
  [[nodiscard]] bool requestPasswordReset(const std::string& email);
  // An invited user's profile (token from the invitation).
  [[nodiscard]] bool createClientProfile(const std::string& email, const std::string& password,
                                         const std::string& token, int& ec, std::string& msg);
  [[nodiscard]] bool createClientProfileExistingUser(const std::string& email, const std::string& keyPassword,
                                                     const std::string& portalPassword, int& ec, std::string& msg);
  // A device certificate; true only when it was stored and the portal named the device, whose
  // name hostname then is.
  [[nodiscard]] bool createDevice(const std::string& email, const std::string& keyPassword,
                                  const std::string& portalPassword, const std::string& description,
                                  std::string& hostname, int& ec, std::string& msg);
  // Makes no request; false, the outputs untouched.
  [[nodiscard]] bool checkForUpdate(const std::string& currentVersion, std::string& newVersion, std::string& url);

 private:
  std::unique_ptr<PortalFacadeImpl> impl_;
};

}  // namespace trelk

#pragma once
// Turns a locally made key pair into a profile: a signing request is made (its key waiting in
// "<name>.tpk"), posted to the portal, and the certificate of the reply stored beside the key.
// One producer per kind of profile; each lives for one call on the caller's thread. After any
// failure past the request's creation the pending key is deleted.
#include <cstddef>
#include <string>
#include <vector>

#include "app/client/impl/portal/portal_settings.h"

namespace trelk {

class CertFileCache;

class AbstractProfileProducer {
 public:
  AbstractProfileProducer(const std::string& host, const PortalSettings& settings);
  virtual ~AbstractProfileProducer();
  AbstractProfileProducer(const AbstractProfileProducer&) = delete;
  AbstractProfileProducer& operator=(const AbstractProfileProducer&) = delete;

  // The whole exchange; ec 0 on success, else ec and msg tell the failure.
  [[nodiscard]] bool createProfile(int& ec, std::string& msg);

 protected:
  virtual bool createCsr(std::string& csr, int& ec, std::string& msg) = 0;
  virtual void cleanupCsr() = 0;
  virtual bool submitRequest(const std::string& csr, std::string& reply) = 0;
  virtual bool parseResponse(const std::string& reply, std::vector<std::string>& lines, size_t& certIndex, int& ec,
                             std::string& msg) = 0;
  virtual bool saveCert(const std::string& dataDir, const std::string& cert, int& ec, std::string& msg) = 0;

  bool extractCert(const std::string& reply, const std::vector<std::string>& lines, size_t certIndex,
                   std::string& cert, std::string& msg);
  // The user data directory.
  static bool getDataDir(std::string& dir);
  static bool validateResponse(const std::vector<std::string>& lines, std::string& msg, size_t certIndex);
  // The cache's createCsr result: 0 passes, anything else is CERT_CREATION_ERROR.
  static bool validateCertResult(int result, int& ec, std::string& msg);
  static bool doSaveCert(CertFileCache& cache, const std::string& cert, const std::string& id, int& ec,
                         std::string& msg);
  // POSTs the form to the portal URL of path; reply := the body of a 200-299 answer.
  bool post(const std::string& path, const std::string& body, std::string& reply) const;

  // Shared by the producers: a request of the users (or devices) list whose key is protected
  // with keyPassword, the pending key's removal, and saving.
  bool makeCsr(bool devices, const std::string& id, const std::string& identity, const std::string& keyPassword,
               std::string& csr, int& ec, std::string& msg);
  void dropCsr(bool devices, const std::string& id, const std::string& identity);
  bool storeCert(bool devices, const std::string& dataDir, const std::string& id, const std::string& cert, int& ec,
                 std::string& msg);

  const std::string host_;
  const PortalSettings settings_;
};

// An invited user: the token's one password protects the key and logs in to the portal.
class TokenClientProfileProducer : public AbstractProfileProducer {
 public:
  TokenClientProfileProducer(const std::string& host, const PortalSettings& settings, const std::string& email,
                             const std::string& password, const std::string& token);

 protected:
  bool createCsr(std::string& csr, int& ec, std::string& msg) override;
  void cleanupCsr() override;
  bool submitRequest(const std::string& csr, std::string& reply) override;
  bool parseResponse(const std::string& reply, std::vector<std::string>& lines, size_t& certIndex, int& ec,
                     std::string& msg) override;
  bool saveCert(const std::string& dataDir, const std::string& cert, int& ec, std::string& msg) override;

 private:
  const std::string email_;
  const std::string password_;
  const std::string token_;
};

// An existing portal user.
class UserPasswordClientProfileProducer : public AbstractProfileProducer {
 public:
  UserPasswordClientProfileProducer(const std::string& host, const PortalSettings& settings, const std::string& email,
                                    const std::string& keyPassword, const std::string& portalPassword);

 protected:
  bool createCsr(std::string& csr, int& ec, std::string& msg) override;
  void cleanupCsr() override;
  bool submitRequest(const std::string& csr, std::string& reply) override;
  bool parseResponse(const std::string& reply, std::vector<std::string>& lines, size_t& certIndex, int& ec,
                     std::string& msg) override;
  bool saveCert(const std::string& dataDir, const std::string& cert, int& ec, std::string& msg) override;

 private:
  const std::string email_;
  const std::string keyPassword_;
  const std::string portalPassword_;
};

// A device certificate: made under a random name, then renamed to the host name the portal gave.
class UserPasswordDeviceProfileProducer : public AbstractProfileProducer {
 public:
  static constexpr size_t kRandomNameLength = 32;

  UserPasswordDeviceProfileProducer(const std::string& host, const PortalSettings& settings, const std::string& email,
                                    const std::string& keyPassword, const std::string& portalPassword,
                                    const std::string& description);

  // The portal's name of the device, once a reply named it.
  bool hostnameSet() const { return hostnameSet_; }
  const std::string& generatedHostname() const { return generatedHostname_; }

 protected:
  bool createCsr(std::string& csr, int& ec, std::string& msg) override;
  void cleanupCsr() override;
  bool submitRequest(const std::string& csr, std::string& reply) override;
  bool parseResponse(const std::string& reply, std::vector<std::string>& lines, size_t& certIndex, int& ec,
                     std::string& msg) override;
  bool saveCert(const std::string& dataDir, const std::string& cert, int& ec, std::string& msg) override;

 private:
  const std::string email_;
  const std::string keyPassword_;
  const std::string portalPassword_;
  const std::string description_;
  std::string generatedHostname_;
  bool hostnameSet_ = false;
  std::string randomName_;
};

}  // namespace trelk

#include "app/client/impl/portal/profile_producers.h"

#include <cstdint>

#include <boost/filesystem/operations.hpp>

#include "app/client/impl/portal/portal_replies.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_lists.h"
#include "crypto/certificate_store.h"
#include "crypto/random.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {

// The list of one kind of profile over an opened store.
std::unique_ptr<CertFileCache> openList(CertificateStore& store, bool devices) {
  (void)store.initCertificateStore();
  if (devices) return std::make_unique<CertListDevice>(store);
  return std::make_unique<CertListUser>(store, true);
}

std::string field(const char* name, const std::string& value) { return name + HttpUtils::urlencode(value); }

}  // namespace

AbstractProfileProducer::AbstractProfileProducer(const std::string& host, const PortalSettings& settings)
    : host_(host), settings_(settings) {}

AbstractProfileProducer::~AbstractProfileProducer() = default;

bool AbstractProfileProducer::createProfile(int& ec, std::string& msg) {
  std::string csr;
  if (!createCsr(csr, ec, msg)) {
    TLOG_ERROR << "createCsr failed: " << msg;
    return false;
  }
  ec = Event::CERT_SIGNING_ERROR;
  msg = "(internal error)";
  auto fail = [this](const char* step, const std::string& text) {
    TLOG_ERROR << step << " failed: " << text;
    cleanupCsr();
    return false;
  };
  std::string reply;
  if (!submitRequest(csr, reply)) {
    msg = "Error submitting certificate request";
    return fail("submitRequest", msg);
  }
  if (reply.empty()) {
    msg = "Empty response from server.";
    return fail("parse", msg);
  }
  TLOG_DEBUG << "Got response from signing server: " << reply;
  std::vector<std::string> lines;
  size_t certIndex = 0;
  if (!parseResponse(reply, lines, certIndex, ec, msg)) return fail("parseResponse", msg);
  std::string cert;
  if (!extractCert(reply, lines, certIndex, cert, msg)) return fail("extractCert", msg);
  std::string dataDir;
  if (!getDataDir(dataDir)) {
    msg = "Could not access Trelk data directory";
    return fail("getDataDir", msg);
  }
  if (!saveCert(dataDir, cert, ec, msg)) return fail("saveCert", msg);
  ec = 0;
  return true;
}

bool AbstractProfileProducer::extractCert(const std::string& reply, const std::vector<std::string>& lines,
                                          size_t certIndex, std::string& cert, std::string& msg) {
  return PortalReplies::extractCert(reply, lines, certIndex, cert, msg);
}

bool AbstractProfileProducer::getDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

bool AbstractProfileProducer::validateResponse(const std::vector<std::string>& lines, std::string& msg,
                                               size_t certIndex) {
  return PortalReplies::validateResponse(lines, msg, certIndex);
}

bool AbstractProfileProducer::validateCertResult(int result, int& ec, std::string& msg) {
  if (result == CertFileCache::OK) return true;
  ec = Event::CERT_CREATION_ERROR;
  msg = "Could not create certificate signing request (detailed error is " + std::to_string(result) + ")";
  return false;
}

bool AbstractProfileProducer::doSaveCert(CertFileCache& cache, const std::string& cert, const std::string& id,
                                         int& ec, std::string& msg) {
  const CertFileCache::result_t result = cache.saveCert(id, cert, true);
  if (result == CertFileCache::OK) {
    TLOG_DEBUG << "Certificate saved successfully";
    return true;
  }
  ec = Event::CERT_SAVING_ERROR;
  msg = result == CertFileCache::ALREADY_EXISTS
            ? std::string("Error: Could not overwrite existing certificate")
            : "Could not save signed certificate (detailed error is " + std::to_string(result) + ")";
  TLOG_ERROR << msg;
  return false;
}

bool AbstractProfileProducer::post(const std::string& path, const std::string& body, std::string& reply) const {
  const auto response = settings_.post(host_, path, body);
  if (!PortalSettings::isSuccess(response)) return false;
  reply = response->body;
  return true;
}

bool AbstractProfileProducer::makeCsr(bool devices, const std::string& id, const std::string& identity,
                                      const std::string& keyPassword, std::string& csr, int& ec, std::string& msg) {
  std::string dataDir;
  if (!getDataDir(dataDir)) {
    ec = Event::DATA_DIR_ACCESS_ERROR;
    msg = "Could not access Trelk data directory";
    TLOG_ERROR << msg;
    return false;
  }
  CertificateStore store(dataDir);
  auto list = openList(store, devices);
  return validateCertResult(list->createCsr(id, identity, keyPassword, CertFileCache::FLAG_OVERWRITE, csr), ec, msg);
}

void AbstractProfileProducer::dropCsr(bool devices, const std::string& id, const std::string& identity) {
  std::string dataDir;
  if (!getDataDir(dataDir)) return;
  CertificateStore store(dataDir);
  auto list = openList(store, devices);
  (void)list->cleanupCsr(id, identity);
}

bool AbstractProfileProducer::storeCert(bool devices, const std::string& dataDir, const std::string& id,
                                        const std::string& cert, int& ec, std::string& msg) {
  CertificateStore store(dataDir);
  auto list = openList(store, devices);
  return doSaveCert(*list, cert, id, ec, msg);
}

// --- token ---

TokenClientProfileProducer::TokenClientProfileProducer(const std::string& host, const PortalSettings& settings,
                                                       const std::string& email, const std::string& password,
                                                       const std::string& token)
    : AbstractProfileProducer(host, settings), email_(email), password_(password), token_(token) {}

bool TokenClientProfileProducer::createCsr(std::string& csr, int& ec, std::string& msg) {
  return makeCsr(false, std::string(), email_, password_, csr, ec, msg);
}

void TokenClientProfileProducer::cleanupCsr() { dropCsr(false, std::string(), email_); }

bool TokenClientProfileProducer::submitRequest(const std::string& csr, std::string& reply) {
  return post(settings_.userRegisterPath,
              field("password=", password_) + field("&token=", token_) + field("&email=", email_) +
                  field("&csr=", csr),
              reply);
}

bool TokenClientProfileProducer::parseResponse(const std::string& reply, std::vector<std::string>& lines,
                                               size_t& certIndex, int& /*ec*/, std::string& msg) {
  certIndex = 2;
  lines = PortalReplies::splitLines(reply);
  return validateResponse(lines, msg, certIndex);
}

bool TokenClientProfileProducer::saveCert(const std::string& dataDir, const std::string& cert, int& ec,
                                          std::string& msg) {
  return storeCert(false, dataDir, std::string(), cert, ec, msg);
}

// --- existing user ---

UserPasswordClientProfileProducer::UserPasswordClientProfileProducer(const std::string& host,
                                                                     const PortalSettings& settings,
                                                                     const std::string& email,
                                                                     const std::string& keyPassword,
                                                                     const std::string& portalPassword)
    : AbstractProfileProducer(host, settings),
      email_(email),
      keyPassword_(keyPassword),
      portalPassword_(portalPassword) {}

bool UserPasswordClientProfileProducer::createCsr(std::string& csr, int& ec, std::string& msg) {
  return makeCsr(false, std::string(), email_, keyPassword_, csr, ec, msg);
}

void UserPasswordClientProfileProducer::cleanupCsr() { dropCsr(false, std::string(), email_); }

bool UserPasswordClientProfileProducer::submitRequest(const std::string& csr, std::string& reply) {
  TLOG(LogMask::USER3) << "Submitting CSR: [" << csr << "]";
  return post(settings_.userRegisterPath,
              field("password=", portalPassword_) + field("&email=", email_) + field("&csr=", csr), reply);
}

bool UserPasswordClientProfileProducer::parseResponse(const std::string& reply, std::vector<std::string>& lines,
                                                      size_t& certIndex, int& ec, std::string& msg) {
  certIndex = 2;
  lines = PortalReplies::splitLines(reply);
  if (validateResponse(lines, msg, certIndex)) return true;
  ec = Event::PORTAL_LOGIN_FAILURE;
  return false;
}

bool UserPasswordClientProfileProducer::saveCert(const std::string& dataDir, const std::string& cert, int& ec,
                                                 std::string& msg) {
  return storeCert(false, dataDir, std::string(), cert, ec, msg);
}

// --- device ---

UserPasswordDeviceProfileProducer::UserPasswordDeviceProfileProducer(
    const std::string& host, const PortalSettings& settings, const std::string& email, const std::string& keyPassword,
    const std::string& portalPassword, const std::string& description)
    : AbstractProfileProducer(host, settings),
      email_(email),
      keyPassword_(keyPassword),
      portalPassword_(portalPassword),
      description_(description) {}

bool UserPasswordDeviceProfileProducer::createCsr(std::string& csr, int& ec, std::string& msg) {
  Random random(false);
  uint8_t bytes[kRandomNameLength];
  (void)random.random(bytes, sizeof bytes);
  randomName_.clear();
  for (uint8_t byte : bytes) randomName_.push_back(static_cast<char>('a' + byte % 26));
  return makeCsr(true, randomName_, description_, keyPassword_, csr, ec, msg);
}

void UserPasswordDeviceProfileProducer::cleanupCsr() { dropCsr(true, randomName_, description_); }

bool UserPasswordDeviceProfileProducer::submitRequest(const std::string& csr, std::string& reply) {
  return post(settings_.deviceRegisterPath,
              "operation=create_notoken" + field("&password=", portalPassword_) + field("&email=", email_) +
                  field("&description=", description_) + field("&csr=", csr),
              reply);
}

bool UserPasswordDeviceProfileProducer::parseResponse(const std::string& reply, std::vector<std::string>& lines,
                                                      size_t& certIndex, int& ec, std::string& msg) {
  certIndex = 4;
  lines = PortalReplies::splitLines(reply);
  if (!validateResponse(lines, msg, certIndex)) {
    ec = Event::DEVICE_REGISTRATION_FAILED;
    return false;
  }
  generatedHostname_ = lines[2];
  hostnameSet_ = true;
  return true;
}

bool UserPasswordDeviceProfileProducer::saveCert(const std::string& dataDir, const std::string& cert, int& ec,
                                                 std::string& msg) {
  if (!storeCert(true, dataDir, randomName_, cert, ec, msg)) return false;
  CertificateStore store(dataDir);
  auto list = openList(store, true);
  // The portal's name becomes a file name: encoded so that it stays one name in the folder.
  const std::string target = toFileName(generatedHostname_, std::string());
  if (target.empty() || list->renameCert(randomName_, target) != CertFileCache::OK) {
    ec = Event::CERT_SAVING_ERROR;
    msg = "Could not save signed certificate (detailed error is " + std::to_string(CertFileCache::FAILED) + ")";
    TLOG_ERROR << msg;
    // Nothing stays under the random name.
    std::string keyPath;
    std::string certPath;
    if (list->getFileInfo(randomName_, keyPath, certPath) == CertFileCache::OK) {
      boost::system::error_code ignored;
      boost::filesystem::remove(keyPath, ignored);
      boost::filesystem::remove(certPath, ignored);
    }
    return false;
  }
  return true;
}

}  // namespace trelk

#pragma once
// A fixture for the certificate store and its lists: a store root in a fresh folder, the
// environment's user data directory pointed at another empty folder (so the only base location
// is the root unless a test sets a resource folder), a test CA, and helpers that lay
// certificate and key files into the store. The environment and the log are reset afterwards.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "base/environment.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_certs.h"

namespace trelk {
namespace test {

class CertStoreFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<VerifyingCa>();
    key_ = makeRsaKey();
  }
  static void TearDownTestSuite() {
    ca_.reset();
    key_.reset();
  }

  void SetUp() override {
    Environment::accessInstance(false)->setTrelkUserDataDir(home_.str());
  }
  void TearDown() override { (void)Environment::accessInstance(true); }

  // Makes CRYPTO log everything a test may look for, down to trace and user1, and drops what
  // was logged so far.
  static void logAll(CaptureLog& cap) {
    Log::enableString("crypto.trace", __FILE__, __LINE__);
    Log::enableString("crypto.user1", __FILE__, __LINE__);
    flushLog(cap);
    cap.clear();
  }
  // Every line logged before the call has reached the capture, so absence checks may follow.
  static void flushLog(CaptureLog& cap) { ASSERT_TRUE(cap.flush()); }

  // The quoted form of a path in the log: between double quotes, '"' and '&' after an '&'.
  static std::string quoted(const std::string& p) {
    std::string out = "\"";
    for (char c : p) {
      if (c == '"' || c == '&') out += '&';
      out += c;
    }
    return out + "\"";
  }

  std::string root() const { return root_.str(); }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  // A certificate for subject issued by the test CA (self-signed when selfSigned), as PEM.
  static std::string certPem(const CertSubject& subject, bool selfSigned = false) {
    X509Ptr x509 = selfSigned ? makeCertificate(subject, key(), nullptr, nullptr) : ca_->issue(subject, key());
    return certToPem(x509.get());
  }
  // Writes PEM to relative below the root, making its folder when needed.
  std::string put(const std::string& relative, const std::string& pem) const {
    boost::filesystem::create_directories((root_ / relative).parent_path());
    return writeFile(path(relative), pem);
  }
  // A profile: folder/name.crt and folder/name.key (encrypted with password when given).
  void putPair(const std::string& folder, const std::string& name, const CertSubject& subject,
               const std::string& password = "pw", bool selfSigned = false) const {
    put(folder + "/" + name + ".crt", certPem(subject, selfSigned));
    put(folder + "/" + name + ".key", keyToPem(key(), password));
  }
  static std::string caPem() { return certToPem(ca_->cert()); }

  // The one key of every certificate the helpers make.
  static EVP_PKEY* key() { return key_.get(); }

  static std::unique_ptr<VerifyingCa> ca_;
  static EVPPkeyPtr key_;
  TempDir home_;
  TempDir root_;
};

}  // namespace test
}  // namespace trelk

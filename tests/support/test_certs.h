#pragma once
// Certificates and keys made at test time: a small CA with 1024-bit RSA keys, the PEM and DER
// forms of what it makes, and a runner for the openssl command line that
// serves as an independent reference.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/openssl_util.h"
#include "support/file_text.h"
#include "support/hex.h"

namespace trelk {
namespace test {

// Subject of a test certificate; empty fields are left out.
struct CertSubject {
  std::string commonName;
  std::string email;                    // emailAddress attribute of the subject
  std::vector<std::string> altEmails;  // subjectAltName e-mail entries
};

EVPPkeyPtr makeRsaKey(int bits = 1024);
// A P-256 key: made in a millisecond where an RSA key of TLS strength takes up to a second under
// load, for peers whose tests are about TLS rather than the key's kind.
EVPPkeyPtr makeEcKey();

// A certificate for subject and key, signed with SHA-256 by issuer (self-signed when issuer is
// null: its name and key are the subject's).
X509Ptr makeCertificate(const CertSubject& subject, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, long serial = 1);

std::string certToPem(X509* x509);
std::vector<uint8_t> certToDer(X509* x509);
// Traditional unencrypted PEM without a password, else PKCS#8 under DES-EDE3-CBC.
std::string keyToPem(EVP_PKEY* key, const std::string& password = std::string());

// A self-signed root "Test Root CA" that issues certificates.
class TestCa {
 public:
  TestCa();
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  X509Ptr issue(const CertSubject& subject, EVP_PKEY* key);

 private:
  EVPPkeyPtr key_;
  X509Ptr cert_;
  long serial_ = 100;
};

// True when the openssl command-line tool can be run.
bool haveOpensslTool();
// Runs a shell command and returns its standard output; status gets the exit status.
std::string runCommand(const std::string& command, int& status);

}  // namespace test
}  // namespace trelk

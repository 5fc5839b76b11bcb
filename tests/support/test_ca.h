#pragma once
// A root CA that chain verification accepts as an issuer (basicConstraints CA:TRUE and
// keyUsage keyCertSign, which the plain TestCa lacks), issuing certificates with chosen
// validity windows. Its files can be handed to the openssl command line for signing requests.
#include <string>

#include "support/test_certs.h"

namespace trelk {
namespace test {

class VerifyingCa {
 public:
  // With keyBits RSA keys; TLS peers at the default security level need 2048.
  explicit VerifyingCa(const std::string& commonName = "Trelk Test Root", int keyBits = 1024);
  // With the key given (an EC key from makeEcKey(), say).
  VerifyingCa(const std::string& commonName, EVPPkeyPtr key);
  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }

  // A certificate for subject and key, valid from now + notBefore to now + notAfter seconds.
  // With ca it is a CA of its own (for intermediates). Non-empty hostNames become its
  // subjectAltName in openssl's form ("DNS:localhost,IP:127.0.0.1"), for a subject without
  // altEmails.
  X509Ptr issue(const CertSubject& subject, EVP_PKEY* key, long notBefore = -3600, long notAfter = 86400L * 30,
                bool ca = false, const std::string& hostNames = std::string());
  // The certificate and its unencrypted key as PEM files.
  void writeFiles(const std::string& certPath, const std::string& keyPath) const;

 private:
  EVPPkeyPtr key_;
  X509Ptr cert_;
  long serial_ = 500;
};

}  // namespace test
}  // namespace trelk

#pragma once
// A certificate signing request for a profile: a new 1024-bit RSA key and a PKCS#10 request
// whose subject is only the e-mail address, signed with SHA-1 (the portal expects that form).
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/openssl_util.h"

namespace trelk {

class CertReq {
 public:
  // On success ok() is true and csrPem holds the request as PEM; the int is not used.
  CertReq(const std::string& email, std::string& csrPem, int unused = 0);
  CertReq(const CertReq&) = delete;
  CertReq& operator=(const CertReq&) = delete;

  bool ok() const { return ok_; }
  // The request's key, still owned by the request; null when it could not be made.
  EVP_PKEY* key() const { return key_.get(); }

  // Version 0, subject emailAddress = email (of string type `type`), public key of pkey. The
  // two ints are not used.
  static bool makeReq(X509_REQ* req, EVP_PKEY* pkey, const std::string& email, int, int, unsigned long type);

 private:
  bool ok_ = false;
  EVPPkeyPtr key_;
};

}  // namespace trelk

/*
 * Makes a self-signed certificate authority with OpenSSL and issues certificates under it. The
 * constructor builds and signs the root, issue() signs others with the root's key, and
 * writeFiles() stores the root and its key as PEM. Extensions and dates are set before X509_sign,
 * because the signature covers them.
 */
#include "support/test_ca.h"

#include <stdexcept>
#include <utility>

#include <openssl/x509v3.h>

namespace trelk {
namespace test {
namespace {

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

void addExtension(X509* x509, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Without an issuer the certificate is its own, as for the root.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : x509, x509, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr && X509_add_ext(x509, ext, -1) == 1, "extension");
  // X509_add_ext stores a copy, so this one must be freed here.
  X509_EXTENSION_free(ext);
}

void makeCa(X509* x509, X509* issuer) {
  addExtension(x509, issuer, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x509, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
}

}  // namespace

VerifyingCa::VerifyingCa(const std::string& commonName, int keyBits) : VerifyingCa(commonName, makeRsaKey(keyBits)) {}

VerifyingCa::VerifyingCa(const std::string& commonName, EVPPkeyPtr key) : key_(std::move(key)) {
  cert_ = makeCertificate(CertSubject{commonName, "", {}}, key_.get(), nullptr, nullptr, 1);
  makeCa(cert_.get(), nullptr);
  require(X509_sign(cert_.get(), key_.get(), EVP_sha256()) > 0, "sign");
}

X509Ptr VerifyingCa::issue(const CertSubject& subject, EVP_PKEY* key, long notBefore, long notAfter, bool ca,
                           const std::string& hostNames) {
  // Raising the serial first gives successive certificates of this CA different numbers.
  X509Ptr x509 = makeCertificate(subject, key, cert_.get(), key_.get(), ++serial_);
  // Both limits are seconds relative to now: -7200 and -3600 make a certificate that expired an
  // hour ago.
  require(X509_gmtime_adj(X509_getm_notBefore(x509.get()), notBefore) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(x509.get()), notAfter) != nullptr, "notAfter");
  if (ca) makeCa(x509.get(), cert_.get());
  if (!hostNames.empty()) addExtension(x509.get(), cert_.get(), NID_subject_alt_name, hostNames.c_str());
  require(X509_sign(x509.get(), key_.get(), EVP_sha256()) > 0, "sign");
  return x509;
}

void VerifyingCa::writeFiles(const std::string& certPath, const std::string& keyPath) const {
  writeFile(certPath, certToPem(cert_.get()));
  writeFile(keyPath, keyToPem(key_.get()));
}

}  // namespace test
}  // namespace trelk

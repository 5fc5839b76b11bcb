/*
 * Builds X.509 certificates and keys in memory through OpenSSL, serialises them to PEM or DER, and
 * runs shell commands for comparison. Certificates, whether a root's own or issued, go through
 * makeCertificate, and a TestCa adds its key, its certificate and a running serial number. A
 * failed OpenSSL step that is checked surfaces as a std::runtime_error naming the step, whereas
 * command failures come back as a status number.
 */
#include "test_certs.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "util/buffer.h"

namespace trelk {
namespace test {
namespace {

struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

void require(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

// An empty value adds nothing. The e-mail attribute is an IA5String, hence the ASCII input type;
// other attributes are read as UTF-8. Length -1 makes OpenSSL measure the text up to its first
// NUL, and the last two arguments append it as a new component of the name.
void addEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) {
    return;
  }
  require(X509_NAME_add_entry_by_NID(name, nid, nid == NID_pkcs9_emailAddress ? MBSTRING_ASC
                                                                              : MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                     -1, 0) == 1,
          "name entry");
}

}  // namespace

EVPPkeyPtr makeRsaKey(int bits) {
  EVPPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  require(static_cast<bool>(key), "key generation");
  return key;
}

EVPPkeyPtr makeEcKey() {
  EVPPkeyPtr key(EVP_EC_gen("P-256"));
  require(static_cast<bool>(key), "EC key generation");
  return key;
}

X509Ptr makeCertificate(const CertSubject& subject, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, long serial) {
  X509Ptr x509(X509_new());
  require(static_cast<bool>(x509), "X509_new");
  // The field counts from zero, so 2 means X.509 v3, the version that permits the subjectAltName
  // extension added below.
  require(X509_set_version(x509.get(), 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial) == 1, "serial");
  // Starting an hour in the past keeps the certificate valid for a verifier whose clock runs
  // slightly behind.
  require(X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600) != nullptr, "notBefore");
  require(X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600L * 24 * 365) != nullptr, "notAfter");

  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  addEntry(name.get(), NID_commonName, subject.commonName);
  addEntry(name.get(), NID_pkcs9_emailAddress, subject.email);
  require(X509_set_subject_name(x509.get(), name.get()) == 1, "subject");
  require(X509_set_issuer_name(x509.get(), issuer != nullptr ? X509_get_subject_name(issuer)
                                                             : name.get()) == 1,
          "issuer");
  require(X509_set_pubkey(x509.get(), key) == 1, "pubkey");

  if (!subject.altEmails.empty()) {
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(GENERAL_NAMES_new());
    for (const std::string& email : subject.altEmails) {
      GENERAL_NAME* gen = GENERAL_NAME_new();
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      require(gen != nullptr && ia5 != nullptr &&
                  ASN1_STRING_set(ia5, email.data(), static_cast<int>(email.size())) == 1,
              "alt name");
      // Ownership moves along: gen takes ia5, then names takes gen, so freeing names releases the
      // entire list.
      GENERAL_NAME_set0_value(gen, GEN_EMAIL, ia5);
      sk_GENERAL_NAME_push(names.get(), gen);
    }
    require(X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names.get(), 0, 0) == 1, "SAN");
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so success is any positive value.
  require(X509_sign(x509.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return x509;
}

std::string certToPem(X509* x509) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(bio.get(), x509) == 1, "PEM write");
  char* data = nullptr;
  // The pointer refers to memory the BIO still owns, so the text is copied out before bio is
  // destroyed.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::vector<uint8_t> certToDer(X509* x509) {
  // A null pointer makes i2d_X509 allocate the output itself, which must then be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_X509(x509, &der);
  require(len > 0, "DER");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string keyToPem(EVP_PKEY* key, const std::string& password) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (password.empty()) {
    // The traditional "BEGIN RSA PRIVATE KEY" (or "BEGIN EC PRIVATE KEY") form.
    require(PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                 nullptr) == 1,
            "key PEM");
  } else {
    require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_des_ede3_cbc(), password.data(),
                                          static_cast<int>(password.size()), nullptr,
                                          nullptr) == 1,
            "encrypted key PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TestCa::TestCa() : key_(makeRsaKey()) {
  CertSubject root;
  root.commonName = "Test Root CA";
  root.email = "root@ca.test";
  cert_ = makeCertificate(root, key_.get(), nullptr, nullptr, 1);
}

X509Ptr TestCa::issue(const CertSubject& subject, EVP_PKEY* key) {
  // The increment comes first, so a fresh CA issues serials 101, 102 and so on, apart from the
  // root's own 1.
  return makeCertificate(subject, key, cert_.get(), key_.get(), ++serial_);
}

bool haveOpensslTool() {
  int status = 0;
  runCommand("openssl version", status);
  return status == 0;
}

std::string runCommand(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
    output.append(buf, n);
  }
  const int rc = pclose(pipe);
  // pclose yields a wait status, not an exit code: a command ending with exit 3 gives 3, while one
  // killed by a signal gives -1.
  status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

}  // namespace test
}  // namespace trelk

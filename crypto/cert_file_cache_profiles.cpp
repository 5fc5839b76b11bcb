// The operations that create the files of a profile: self-signed key pairs, signing requests
// with their pending key, and the saving of the signed certificate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "base/environment.h"
#include "base/log.h"
#include "crypto/cert_file_cache.h"
#include "crypto/cert_file_paths.h"
#include "crypto/cert_req.h"
#include "crypto/certificate_filter.h"
#include "crypto/certificate_store.h"
#include "crypto/x509_handles.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace fs = boost::filesystem;

namespace trelk {
namespace {

constexpr int kProfileKeyBits = 1024;
// The key file format profiles have always had; newer libraries default to HMAC-SHA256 and
// longer salts, so every parameter is set here.
constexpr int kKeyPbkdf2Iterations = 2048;
constexpr int kKeySaltLength = 8;
const char* const kEmptyPasswordText =
    "Empty password specified - not accepted by PEM_write_bio_PrivateKey when a cipher is present";

// The key as encrypted PKCS#8 PEM; false with the library's error queued.
bool encryptedKeyPem(EVP_PKEY* key, const std::string& password, std::string& pem) {
  P8InfoPtr info(EVP_PKEY2PKCS8(key));
  if (!info) return false;
  X509AlgorPtr pbe(PKCS5_pbe2_set_iv(EVP_des_ede3_cbc(), kKeyPbkdf2Iterations, nullptr, kKeySaltLength, nullptr,
                                     NID_hmacWithSHA1));
  if (!pbe) return false;
  X509SigPtr sealed(PKCS8_set0_pbe(password.data(), static_cast<int>(password.size()), info.get(), pbe.get()));
  if (!sealed) return false;
  (void)pbe.release();  // now owned by the sealed key
  BIOPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PKCS8(mem.get(), sealed.get()) != 1) return false;
  char* data = nullptr;
  const long len = BIO_get_mem_data(mem.get(), &data);
  pem.assign(data, static_cast<size_t>(len));
  return true;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void removeQuietly(const fs::path& path) {
  boost::system::error_code ec;
  (void)fs::remove(path, ec);
}

// The self-signed profile certificate for commonName and key; empty on failure (logged where
// the step has a line of its own).
X509Ptr selfSignedCertificate(const std::string& commonName, EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  X509NamePtr name(X509_NAME_new());
  if (!cert || !name) return X509Ptr();
  if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.data()),
                                 static_cast<int>(commonName.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return X509Ptr();
  }
  if (X509_set_pubkey(cert.get(), key) != 1) {
    TLOG_ERROR << "Can't set pubkey";
    return X509Ptr();
  }
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1) {
    TLOG_ERROR << "Can't set serial number";
    return X509Ptr();
  }
  // Given as GeneralizedTime strings, and stored so.
  if (ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20100101000000Z") != 1) {
    TLOG_ERROR << "Cant set not before property in certificate";
    return X509Ptr();
  }
  if (ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20370101000000Z") != 1) {
    TLOG_ERROR << "Can't set not after property in certificate";
    return X509Ptr();
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return X509Ptr();
  return cert;
}

}  // namespace

CertFileCache::result_t CertFileCache::writePrivateKey(const fs::path& path, const std::string& password,
                                                       EVP_PKEY* key) {
  // Created owner-only, and narrowed before the first byte when an older file was wider, so the
  // key is never readable by others.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0 || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    if (fd >= 0) (void)::close(fd);
    TLOG_ERROR << "Can't create file BIO: " << path;
    return FAILED;
  }
  std::string pem;
  // No key is ever written under an empty password: that would be a key in the clear.
  const bool encoded = !password.empty() && encryptedKeyPem(key, password, pem);
  const std::string libraryError =
      encoded ? std::string() : password.empty() ? std::string("empty password") : opensslErrorText();
  const bool written = encoded && writeAll(fd, pem);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    TLOG_ERROR << "ERROR writing '" << path << "' - PEM_write_bio_PrivateKey: "
               << (encoded ? std::string("short write") : libraryError);
    removeQuietly(path);
    return FAILED;
  }
  if (!Environment::accessInstance(false)->makeFilePrivate(path.string())) {
    TLOG_WARN << "Could not set private access mode on private key file: " << path;
  }
  TLOG_TRACE << "Key was written: " << path;
  return OK;
}

CertFileCache::result_t CertFileCache::writeCert(const fs::path& path, X509* cert) {
  BIOPtr out(BIO_new_file(path.c_str(), "w"));
  if (!out) {
    (void)opensslErrorText();
    TLOG_ERROR << "Can't create file BIO: " << path;
    return FAILED;
  }
  const bool written = PEM_write_bio_X509(out.get(), cert) == 1 && BIO_flush(out.get()) == 1;
  if (!written) (void)opensslErrorText();
  return written ? OK : FAILED;
}

CertFileCache::result_t CertFileCache::createSelfSignedKeyPair(const std::string& fileName,
                                                               const std::string& commonName,
                                                               const std::string& password, int flags) {
  if (password.empty()) {
    TLOG_ERROR << kEmptyPasswordText;
    return EMPTY_PASSWORD;
  }
  if (commonName.empty()) {
    TLOG_ERROR << "atleast one of email/subject must be set in the certificate";
    return NO_SUBJECT;
  }
  const std::string name = toFileName(fileName, commonName);
  if (name.empty()) return INVALID_ID;
  const fs::path dir = rootListDir();
  const fs::path keyPath = dir / (name + ".key");
  const fs::path certPath = dir / (name + ".crt");
  if ((flags & FLAG_OVERWRITE) == 0 && entryExists(keyPath)) return ALREADY_EXISTS;
  EVPPkeyPtr key = OpenSSLUtil::generateRsaPkey(kProfileKeyBits);
  if (!key) {
    TLOG_ERROR << "Can't create rsa pkey";
    return FAILED;
  }
  X509Ptr cert = selfSignedCertificate(commonName, key.get());
  if (!cert) {
    (void)opensslErrorText();
    return FAILED;
  }
  result_t r = writePrivateKey(keyPath, password, key.get());
  if (r != OK) {
    removeQuietly(keyPath);
    return r;
  }
  r = writeCert(certPath, cert.get());
  if (r != OK) {
    removeQuietly(keyPath);
    removeQuietly(certPath);
    return r;
  }
  return OK;
}

CertFileCache::result_t CertFileCache::createCsr(const std::string& fileName, const std::string& id,
                                                 const std::string& password, int flags, std::string& csrPem) {
  if (!requireKey_) return KEYS_NOT_SUPPORTED;
  if (password.empty()) {
    TLOG_ERROR << kEmptyPasswordText;
    return EMPTY_PASSWORD;
  }
  const std::string name = toFileName(fileName, id);
  if (name.empty()) return INVALID_ID;
  fs::path keyPath = rootListDir() / (name + ".key");
  if ((flags & FLAG_OVERWRITE) == 0 && entryExists(keyPath)) return ALREADY_EXISTS;
  CertReq request(id, csrPem);
  if (!request.ok()) {
    TLOG_ERROR << "Can't generate Certificate Request or private key: " << keyPath;
    return FAILED;
  }
  if ((flags & FLAG_KEY_NOT_PENDING) == 0) keyPath.replace_extension(".tpk");
  return writePrivateKey(keyPath, password, request.key());
}

CertFileCache::result_t CertFileCache::cleanupCsr(const std::string& fileName, const std::string& id) {
  if (!requireKey_) return KEYS_NOT_SUPPORTED;
  const std::string name = toFileName(fileName, id);
  if (name.empty()) return INVALID_ID;
  const fs::path pendingPath = rootListDir() / (name + ".tpk");
  boost::system::error_code ec;
  if (fs::remove(pendingPath, ec)) {
    TLOG_TRACE << "Key was cleaned up: " << pendingPath;
    return OK;
  }
  TLOG_ERROR << "Error (" << errorCodeText(ec) << ") deleting temporary private key file: " << pendingPath;
  return PENDING_KEY_REMOVE_FAILED;
}

CertFileCache::result_t CertFileCache::saveCert(const std::string& fileName, const std::string& certificate,
                                                bool overwrite) {
  Certificate::Ptr cert = Certificate::createFromBase64(certificate);
  if (!cert) {
    TLOG_ERROR << "Can't save certificate to file. Not a valid certificate: " << fileName;
    return FAILED;
  }
  const std::string& id = filter_->certId(cert);
  const std::string name = toFileName(fileName, id);
  if (name.empty()) {
    TLOG_ERROR << "Can't save certificate to file. Invalid ID: " << (fileName.empty() ? id : fileName);
    return INVALID_ID;
  }
  const fs::path certPath = rootListDir() / (name + ".crt");
  if (!overwrite && entryExists(certPath)) return ALREADY_EXISTS;
  // Checked before writing: a certificate for another identity than was requested finds no
  // pending key, and must not replace that identity's profile on its way to being taken back.
  if (requireKey_ && !entryExists(rootListDir() / (name + ".tpk"))) {
    TLOG_ERROR << "No pending private key for " << certPath;
    return PENDING_KEY_RENAME_FAILED;
  }
  if (!cert->saveToFile(certPath.string())) {
    TLOG_ERROR << "Can't save certificate: " << certPath;
    return FAILED;
  }
  if (requireKey_) {
    if (!renameFile(name, ".tpk", name, ".key", false)) {
      removeQuietly(certPath);
      return PENDING_KEY_RENAME_FAILED;
    }
    TLOG_TRACE << "Temporary private key file for " << certPath << " was renamed successflly";
  }
  TLOG_TRACE << "Cert was written: " << certPath;
  return OK;
}

}  // namespace trelk

/*
 * Loads certificates, with or without an RSA private key, from PEM text, PEM files or DER, and
 * answers questions about them. The loaders check their input and then hand the parsed objects to
 * the constructor, which encodes the DER and reads the two ids from the subject, so those getters
 * return stored values. Where an OpenSSL call fails, the error text is fetched or the library's
 * per-thread error queue is cleared, because an entry left there could be reported against a later
 * call.
 */
#include "crypto/certificate.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "base/log.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

// OpenSSL reads some malformed encodings (a bad outer signature algorithm, say) and writes them
// back differently. The handshake hashes a certificate's DER as we hold it, so only bytes that
// are their own re-encoding are taken: what we hash is what the peer sent.
bool encodesBackTo(X509* x509, const uint8_t* data, uint64_t len) {
  // With a null target i2d_X509 allocates the buffer itself, hence the OPENSSL_free. If encoding
  // fails, n is not positive and the && stops before memcmp would read the null pointer; freeing
  // null does nothing.
  unsigned char* out = nullptr;
  const int n = i2d_X509(x509, &out);
  const bool same = n > 0 && static_cast<uint64_t>(n) == len && std::memcmp(out, data, len) == 0;
  OPENSSL_free(out);
  return same;
}

// Certificates carry no pass phrase; never let the library ask one on the terminal.
int noPassword(char*, int, int, void*) { return -1; }

X509Ptr readX509(BIO* bio) { return X509Ptr(PEM_read_bio_X509(bio, nullptr, noPassword, nullptr)); }

// The library's default pass-phrase callback takes the password from the user argument, so an
// unencrypted key reads whatever it is. Anything but an RSA key is refused.
EVPPkeyPtr readRsaKey(BIO* bio, const std::string& password, std::string& error) {
  // c_str() is non-null even for an empty password, which keeps the default callback from
  // prompting on the terminal. The callback measures the text with strlen, so a password counts up
  // to its first NUL.
  EVPPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str())));
  if (!key) {
    error = opensslErrorText();
    return key;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    error = "private key is not an RSA key";
    return EVPPkeyPtr();
  }
  return key;
}

BIOPtr memoryBio(const std::string& text) {
  // BIO_new_mem_buf takes an int and reads a negative length as a request to use strlen, so a size
  // that does not fit must not reach the cast.
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    return BIOPtr();
  }
  // The BIO reads the string in place without copying it: the text has to outlive the returned
  // object.
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string utf8Entry(X509_NAME* name, int nid) {
  if (name == nullptr) {
    return std::string();
  }
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) {
    return std::string();
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return std::string();
  }
  // The length, not a terminator, sets the end, so a NUL inside the attribute stays in the string.
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Compares the names alone; whether the certificate's own key made the signature is
// verifySelfSigned's question.
bool namesEqual(X509* x509) {
  return x509 != nullptr &&
         X509_NAME_cmp(X509_get_subject_name(x509), X509_get_issuer_name(x509)) == 0;
}

// A null keyPath means that no key is wanted. Once a path is given, a key that cannot be opened,
// decrypted or accepted fails the whole load instead of yielding a certificate without its key.
Certificate::Ptr fromFile(const std::string& certPath, const std::string* keyPath,
                          const std::string& password, bool quiet) {
  if (!quiet) {
    TLOG_TRACE << "opening certfile: " << certPath;
  }
  BIOPtr certBio(BIO_new_file(certPath.c_str(), "r"));
  if (!certBio) {
    ERR_clear_error();
    if (!quiet) {
      TLOG_ERROR << "Can't read certificate file: " << certPath;
    }
    return Certificate::Ptr();
  }
  X509Ptr x509 = readX509(certBio.get());
  if (!x509) {
    const std::string error = opensslErrorText();
    if (!quiet) {
      TLOG_ERROR << "Can't create X509 from file: " << certPath << " error: " << error;
    }
    return Certificate::Ptr();
  }
  EVPPkeyPtr key;
  if (keyPath != nullptr) {
    if (!quiet) {
      TLOG_TRACE << "opening keyfile:  " << *keyPath;
    }
    std::string error;
    BIOPtr keyBio(BIO_new_file(keyPath->c_str(), "r"));
    if (keyBio) {
      key = readRsaKey(keyBio.get(), password, error);
    } else {
      error = opensslErrorText();
    }
    if (!key) {
      if (!quiet) {
        TLOG_ERROR << error;
      }
      return Certificate::Ptr();
    }
  }
  return std::make_shared<Certificate>(std::move(x509), std::move(key), Certificate::TYPE_X509);
}

Certificate::Ptr fromBase64(const std::string& given, const std::string* givenKey,
                            const std::string& password) {
  // Both copies go through c_str() and so end at the first NUL: "abc", NUL, "def" becomes "abc".
  // They also have to live until the end of the function, since the memory BIOs read from them in
  // place.
  const std::string text(given.c_str());
  const std::string keyText(givenKey != nullptr ? givenKey->c_str() : "");
  if (text.empty() || (givenKey != nullptr && keyText.empty())) {
    TLOG_DEBUG << "No string given as base64";
    return Certificate::Ptr();
  }
  BIOPtr bio = memoryBio(text);
  if (!bio) {
    TLOG_ERROR << "Can't create memory BIO from: " << text;
    return Certificate::Ptr();
  }
  X509Ptr x509 = readX509(bio.get());
  if (!x509) {
    ERR_clear_error();
    TLOG_ERROR << "Can't create X509 from memory BIO from: " << text;
    return Certificate::Ptr();
  }
  EVPPkeyPtr key;
  if (givenKey != nullptr) {
    BIOPtr keyBio = memoryBio(keyText);
    if (!keyBio) {
      // The key text is secret: never in the log.
      TLOG_ERROR << "Can't create memory BIO from the key text";
      return Certificate::Ptr();
    }
    std::string error;
    key = readRsaKey(keyBio.get(), password, error);
    if (!key) {
      return Certificate::Ptr();
    }
  }
  return std::make_shared<Certificate>(std::move(x509), std::move(key), Certificate::TYPE_X509);
}

}  // namespace

Certificate::Certificate(X509Ptr x509, EVPPkeyPtr key, type_t type)
    : tracker_("trelk::Certificate"), type_(type), x509_(std::move(x509)), key_(std::move(key)) {
  DERFromX509();
  X509_NAME* subject = x509_ ? X509_get_subject_name(x509_.get()) : nullptr;
  // When subject and issuer are the same name the user id is the common name: CN=box1 issued by
  // CN=box1 gives "box1". With another issuer it is the emailAddress attribute, and empty when the
  // subject has none.
  userId_ = utf8Entry(subject, namesEqual(x509_.get()) ? NID_commonName : NID_pkcs9_emailAddress);
  serverPeerId_ = utf8Entry(subject, NID_commonName);
}

Certificate::~Certificate() = default;

Certificate::Ptr Certificate::createFromPemString(const std::string& pem) {
  BIOPtr bio = memoryBio(pem);
  X509Ptr x509 = bio ? readX509(bio.get()) : X509Ptr();
  if (!x509) {
    TLOG_ERROR << "Can't create X509 from pem data: " << opensslErrorText();
    return Ptr();
  }
  return std::make_shared<Certificate>(std::move(x509), EVPPkeyPtr(), TYPE_X509);
}

Certificate::Ptr Certificate::createFromPemStringWithKey(const std::string& pem,
                                                         const std::string& keyPem,
                                                         const std::string& password) {
  BIOPtr bio = memoryBio(pem);
  X509Ptr x509 = bio ? readX509(bio.get()) : X509Ptr();
  if (!x509) {
    TLOG_ERROR << "Can't create X509 from pem data: " << opensslErrorText();
    return Ptr();
  }
  BIOPtr keyBio = memoryBio(keyPem);
  std::string error = "key text too long";
  EVPPkeyPtr key = keyBio ? readRsaKey(keyBio.get(), password, error) : EVPPkeyPtr();
  if (!key) {
    TLOG_ERROR << error;
    return Ptr();
  }
  return std::make_shared<Certificate>(std::move(x509), std::move(key), TYPE_X509);
}

Certificate::Ptr Certificate::createFromFile(const std::string& path, bool quiet) {
  return fromFile(path, nullptr, std::string(), quiet);
}

Certificate::Ptr Certificate::createFromFileWithKey(const std::string& certPath,
                                                    const std::string& keyPath,
                                                    const std::string& password, bool quiet) {
  return fromFile(certPath, &keyPath, password, quiet);
}

Certificate::Ptr Certificate::createFromBase64(const std::string& pem) {
  return fromBase64(pem, nullptr, std::string());
}

Certificate::Ptr Certificate::createFromBase64WithKey(const std::string& pem,
                                                      const std::string& keyPem,
                                                      const std::string& password) {
  return fromBase64(pem, &keyPem, password);
}

Certificate::Ptr Certificate::createFromDER(const uint8_t* data, uint64_t len, type_t type) {
  if (len == 0) {
    return Ptr();
  }
  const unsigned char* p = data;
  X509Ptr x509;
  // The library takes the length as a long, which has 32 bits on some platforms. With null data
  // x509 stays empty and the next test stops at its first part.
  if (data != nullptr && len <= static_cast<uint64_t>(LONG_MAX)) {
    x509.reset(d2i_X509(nullptr, &p, static_cast<long>(len)));
  }
  // An 800-byte certificate passed with len 803 leaves p at data + 800 and is refused. The
  // re-encoding check runs last because it needs a parsed certificate.
  if (!x509 || p != data + len || !encodesBackTo(x509.get(), data, len)) {
    ERR_clear_error();
    TLOG_ERROR << "Can't convert DER --> X509";
    return Ptr();
  }
  return std::make_shared<Certificate>(std::move(x509), EVPPkeyPtr(), type);
}

std::string Certificate::getEmail() const { return getNID(NID_pkcs9_emailAddress); }

std::string Certificate::getNID(int nid) const {
  return x509_ ? utf8Entry(X509_get_subject_name(x509_.get()), nid) : std::string();
}

bool Certificate::isSelfSigned() const { return namesEqual(x509_.get()); }

// Checks the signature with the certificate's own public key; names and validity dates are not
// looked at. X509_verify can also return a negative value on error, so nothing but 1 counts as
// success.
bool Certificate::verifySelfSigned() const {
  if (!x509_) {
    return false;
  }
  EVP_PKEY* own = X509_get0_pubkey(x509_.get());
  const bool ok = own != nullptr && X509_verify(x509_.get(), own) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::verifyKey() const {
  if (!key_) {
    TLOG_ERROR << "No Private Key found, can't match certificate";
    return false;
  }
  if (!x509_) {
    TLOG_ERROR << "No certificate found, can't match private key";
    return false;
  }
  // Compares the public half of the key with the certificate's public key. It does not exercise
  // the private half; CryptoContext::verifyCertificate does that with a real round trip.
  const bool ok = X509_check_private_key(x509_.get(), key_.get()) == 1;
  ERR_clear_error();
  return ok;
}

bool Certificate::isClient() const {
  if (!x509_) {
    return false;
  }
  if (isSelfSigned()) {
    return true;
  }
  // Collects addresses from the subject and from the subject alternative names, dropping repeats,
  // so one address written in both places counts once and two different ones make this false.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(x509_.get());
  const int count = emails != nullptr ? sk_OPENSSL_STRING_num(emails) : 0;
  X509_email_free(emails);
  return count == 1;
}

EVPPkeyPtr Certificate::publicKey() const {
  EVPPkeyPtr key(x509_ ? X509_get_pubkey(x509_.get()) : nullptr);
  if (!key) {
    ERR_clear_error();
    TLOG_ERROR << "Could not get public key from remote certificate";
    return key;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    TLOG_ERROR << "Could not convert EVP_PKEY to RSA";
    return EVPPkeyPtr();
  }
  return key;
}

// Hashes the public key, not the whole certificate, so a renewed certificate that keeps its key
// keeps its fingerprint.
std::optional<std::array<uint8_t, 32>> Certificate::fingerprint() const {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  const EVP_MD* md = EVP_get_digestbyname("sha256");
  if (!x509_ || md == nullptr || X509_pubkey_digest(x509_.get(), md, digest.data(), &len) != 1) {
    ERR_clear_error();
    TLOG_ERROR << "pubkey digest calculation failed";
    return std::nullopt;
  }
  std::array<uint8_t, 32> out;
  if (len != out.size()) {
    TLOG_ERROR << "expected certificate fingerprint to be " << out.size() << " bytes it was " << len
               << " bytes";
    return std::nullopt;
  }
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

bool Certificate::saveToFile(const std::string& path) const {
  if (!x509_) {
    TLOG_DEBUG << "No Certificate found";
    return false;
  }
  TLOG_TRACE << "creating certfile:" << path;
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) {
    TLOG_ERROR << "Can't create file BIO: " << path;
    return false;
  }
  bool written = false;
  {
    // BIO_NOCLOSE leaves closing to the fclose below, whose result is checked. The inner scope
    // ends first so that the BIO is gone before its FILE is closed.
    BIOPtr bio(BIO_new_fp(file, BIO_NOCLOSE));
    written = bio && PEM_write_bio_X509(bio.get(), x509_.get()) == 1 && BIO_flush(bio.get()) == 1;
  }
  ERR_clear_error();
  // A failed close can lose what was written: the file is then not saved.
  if (std::fclose(file) != 0) {
    TLOG_ERROR << "Could not close certificate file " << path;
    return false;
  }
  return written;
}

bool Certificate::DERcompare(const Certificate& other) const {
  return type_ == other.type_ && der_ == other.der_;
}

bool Certificate::DERFromX509() {
  if (!x509_) {
    TLOG_ERROR << "X509 data not found";
    return false;
  }
  der_.clear();
  // The first pass has a null target to learn the length, the second writes. The second moves p,
  // so der keeps the start, and der_ receives the bytes by swap once the written length matches.
  const int len = i2d_X509(x509_.get(), nullptr);
  if (len > 0) {
    std::vector<uint8_t> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(x509_.get(), &p) == len) {
      der_.swap(der);
      return true;
    }
  }
  ERR_clear_error();
  TLOG_ERROR << "Can't convert X509 --> DER";
  return false;
}

std::ostream& operator<<(std::ostream& os, const Certificate& cert) {
  X509* x509 = cert.getX509();
  if (x509 == nullptr) {
    return os;
  }
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (bio && X509_print(bio.get(), x509) == 1) {
    char* data = nullptr;
    // The text belongs to the BIO and has no terminating NUL, so it is written by length while the
    // BIO is alive.
    const long len = BIO_get_mem_data(bio.get(), &data);
    if (len > 0) {
      os.write(data, len);
    }
  }
  ERR_clear_error();
  return os;
}

}  // namespace trelk

#pragma once
// Owning handles for OpenSSL objects, RSA key generation and the library's process-wide set-up.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace trelk {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EVPPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct EVPPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

typedef std::unique_ptr<X509, X509Free> X509Ptr;
typedef std::unique_ptr<EVP_PKEY, EVPPkeyFree> EVPPkeyPtr;
typedef std::unique_ptr<BIO, BIOFree> BIOPtr;
typedef std::unique_ptr<EVP_PKEY_CTX, EVPPkeyCtxFree> EVPPkeyCtxPtr;

// The text of the oldest queued library error of this thread (ERR_error_string); the rest of
// the queue is dropped so that a later report does not pick up a stale entry.
std::string opensslErrorText();

class OpenSSLUtil {
 public:
  // A new RSA key pair of `bits` bits with public exponent 65537; empty, after one error line,
  // when the strong generator cannot be drawn from or reseeded, or generation fails.
  static EVPPkeyPtr generateRsaKey(int bits);
  // The same key as handed to certificate requests and self-signed profiles.
  static EVPPkeyPtr generateRsaPkey(int bits);
};

// A value whose copy is a fresh default-constructed one, so that a vector of mutexes can be sized.
template <class T>
struct default_without_copy {
  default_without_copy() = default;
  default_without_copy(const default_without_copy&) {}
  default_without_copy& operator=(const default_without_copy&) { return *this; }
  T value;
};

// The library's locking callback: locks mutex n when bit 0 of mode is set, else unlocks it.
// OpenSSL 3 locks internally and never calls it; it is kept for callers of the locking interface.
void locking(int mode, int n, const char* file, int line);

// Releases what the library holds for the calling thread (its error queue). The rest of the old
// global clean-up is done by the library itself at exit; doing it earlier would break any later
// user of the library in this process.
void OPENSSL_cleanup();

}  // namespace trelk

#include "crypto/openssl_util.h"

#include <array>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "base/log.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {

std::string opensslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

namespace {

struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Key generation logs under DEFAULT, the library set-up under CRYPTO.
#define TLOG_KEYGEN(level) TLOG_M(DEFAULT, level)

// Bytes drawn from the strong generator and fed back to it before a key is made.
constexpr size_t RESEED_BYTES = 512;

// The process-wide set-up, made while the module loads and before any engine thread runs.
class InitHook {
 public:
  InitHook() : mutexes_(static_cast<size_t>(CRYPTO_num_locks())) {
    CRYPTO_set_locking_callback(locking);
    TLOG_INFO << "Calling OpenSSL_add_all_algorithms()";
    // Ciphers, digests and error texts, without reading the library's configuration file.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
  }
  // The library tears itself down in its own exit handler; calling into it from a static
  // destructor could run after that and crash, so only the mutexes go here.
  ~InitHook() { CRYPTO_set_locking_callback(nullptr); }
  InitHook(const InitHook&) = delete;
  InitHook& operator=(const InitHook&) = delete;

  std::mutex* mutexAt(int n) {
    if (n < 0 || static_cast<size_t>(n) >= mutexes_.size()) {
      return nullptr;
    }
    return &mutexes_[static_cast<size_t>(n)].value;
  }

 private:
  std::vector<default_without_copy<std::mutex>> mutexes_;
};

InitHook doIt__;

}  // namespace

void locking(int mode, int n, const char* file, int line) {
  std::mutex* m = doIt__.mutexAt(n);
  if (m == nullptr) {
    TLOG_ERROR << "Lock number " << n << " out of range (" << file << ":" << line << ")";
    return;
  }
  if (mode & CRYPTO_LOCK) {
    m->lock();
  } else {
    m->unlock();
  }
}

void OPENSSL_cleanup() { ERR_clear_error(); }

EVPPkeyPtr OpenSSLUtil::generateRsaKey(int bits) {
  std::array<unsigned char, RESEED_BYTES> seed;
  const bool drawn = RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) == 1;
  if (drawn) {
    RAND_seed(seed.data(), static_cast<int>(seed.size()));
  }
  OPENSSL_cleanse(seed.data(), seed.size());
  if (!drawn || RAND_status() != 1) {
    TLOG_KEYGEN(LogMask::ERR) << "Can't seed random";
    ERR_clear_error();
    return EVPPkeyPtr();
  }

  EVPPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  std::unique_ptr<BIGNUM, BNFree> exponent(BN_new());
  EVP_PKEY* key = nullptr;
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    TLOG_KEYGEN(LogMask::ERR) << "Can't create RSA";
    ERR_clear_error();
    return EVPPkeyPtr();
  }
  return EVPPkeyPtr(key);
}

EVPPkeyPtr OpenSSLUtil::generateRsaPkey(int bits) {
  EVPPkeyPtr key = generateRsaKey(bits);
  if (key) {
    TLOG_KEYGEN(LogMask::DBG) << "Created new RSA key";
  }
  return key;
}

}  // namespace trelk

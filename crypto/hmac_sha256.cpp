// The one-block SHA-256 interface is the only one in this library generation whose state can be
// copied as a plain value; the provider interface allocates a new context on every copy.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/hmac_sha256.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace trelk {
namespace {

constexpr size_t BLOCK = SHA256_CBLOCK;
static_assert(HmacSha256::SIZE == SHA256_DIGEST_LENGTH, "digest length");

// The state after one block of key ^ pad.
bool padState(const uint8_t (&key)[BLOCK], uint8_t pad, SHA256_CTX& state) {
  uint8_t block[BLOCK];
  for (size_t i = 0; i < BLOCK; ++i) {
    block[i] = static_cast<uint8_t>(key[i] ^ pad);
  }
  const bool ok = SHA256_Init(&state) == 1 && SHA256_Update(&state, block, BLOCK) == 1;
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

}  // namespace

struct HmacSha256::Pads {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

HmacSha256::HmacSha256() : pads_(std::make_unique<Pads>()) {}

HmacSha256::~HmacSha256() { wipe(); }

void HmacSha256::wipe() {
  OPENSSL_cleanse(pads_.get(), sizeof(Pads));
  keyed_ = false;
}

bool HmacSha256::init(const uint8_t* key, size_t keyLen) {
  wipe();
  if (key == nullptr && keyLen > 0) {
    return false;
  }
  uint8_t k[BLOCK] = {};
  bool ok = true;
  if (keyLen > BLOCK) {
    ok = SHA256(key, keyLen, k) != nullptr;
  } else if (keyLen > 0) {
    std::memcpy(k, key, keyLen);
  }
  ok = ok && padState(k, 0x36, pads_->inner) && padState(k, 0x5c, pads_->outer);
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) {
    wipe();
  }
  keyed_ = ok;
  return ok;
}

bool HmacSha256::compute(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) const {
  if (!keyed_ || out == nullptr || outLen > SIZE || (data == nullptr && len > 0)) {
    return false;
  }
  uint8_t digest[SIZE];
  SHA256_CTX work = pads_->inner;
  bool ok = (len == 0 || SHA256_Update(&work, data, len) == 1) && SHA256_Final(digest, &work) == 1;
  if (ok) {
    work = pads_->outer;
    ok = SHA256_Update(&work, digest, SIZE) == 1 && SHA256_Final(digest, &work) == 1;
  }
  if (ok) {
    std::memcpy(out, digest, outLen);
  }
  OPENSSL_cleanse(&work, sizeof work);
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

}  // namespace trelk

#include "crypto/hmac_sha256.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypto/openssl_util.h"

namespace trelk {
namespace {

constexpr size_t BLOCK = 64;

// Starts ctx on one block of key ^ pad.
bool padState(const uint8_t (&key)[BLOCK], uint8_t pad, EVP_MD_CTX* ctx) {
  uint8_t block[BLOCK];
  for (size_t i = 0; i < BLOCK; ++i) {
    block[i] = static_cast<uint8_t>(key[i] ^ pad);
  }
  const bool ok = EVP_DigestInit_ex2(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, block, BLOCK) == 1;
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

// Continues the state in from, copied into work, over data and finishes into digest.
bool finishFrom(const EVP_MD_CTX* from, EVP_MD_CTX* work, const uint8_t* data, size_t len,
                uint8_t (&digest)[HmacSha256::SIZE]) {
  unsigned int n = 0;
  return EVP_MD_CTX_copy_ex(work, from) == 1 &&
         (len == 0 || EVP_DigestUpdate(work, data, len) == 1) &&
         EVP_DigestFinal_ex(work, digest, &n) == 1 && n == HmacSha256::SIZE;
}

}  // namespace

// The library's SHA-256 contexts are freed with their state cleared, so a reset wipes them.
// work only ever holds a pad state between the copy and the update that runs it on; it is reset
// whenever a computation stops there.
struct HmacSha256::Pads {
  EVPMdCtxPtr inner{EVP_MD_CTX_new()};
  EVPMdCtxPtr outer{EVP_MD_CTX_new()};
  EVPMdCtxPtr work{EVP_MD_CTX_new()};
};

HmacSha256::HmacSha256() : pads_(std::make_unique<Pads>()) {}

HmacSha256::~HmacSha256() = default;

void HmacSha256::wipe() {
  for (EVP_MD_CTX* ctx : {pads_->inner.get(), pads_->outer.get(), pads_->work.get()}) {
    if (ctx != nullptr) {
      (void)EVP_MD_CTX_reset(ctx);
    }
  }
  keyed_ = false;
}

bool HmacSha256::init(const uint8_t* key, size_t keyLen) {
  wipe();
  if ((key == nullptr && keyLen > 0) || !pads_->inner || !pads_->outer || !pads_->work) {
    return false;
  }
  uint8_t k[BLOCK] = {};
  bool ok = true;
  if (keyLen > BLOCK) {
    ok = EVP_Digest(key, keyLen, k, nullptr, EVP_sha256(), nullptr) == 1;
  } else if (keyLen > 0) {
    std::memcpy(k, key, keyLen);
  }
  ok = ok && padState(k, 0x36, pads_->inner.get()) && padState(k, 0x5c, pads_->outer.get());
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) {
    ERR_clear_error();
    wipe();
  }
  keyed_ = ok;
  return ok;
}

bool HmacSha256::compute(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) const {
  if (!keyed_ || out == nullptr || outLen > SIZE || (data == nullptr && len > 0)) {
    return false;
  }
  EVP_MD_CTX* work = pads_->work.get();
  uint8_t digest[SIZE];
  const bool ok = finishFrom(pads_->inner.get(), work, data, len, digest) &&
                  finishFrom(pads_->outer.get(), work, digest, SIZE, digest);
  if (ok) {
    std::memcpy(out, digest, outLen);
  } else {
    ERR_clear_error();
    (void)EVP_MD_CTX_reset(work);
  }
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}

}  // namespace trelk

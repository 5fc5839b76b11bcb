/*
 * Derives key material in the order init, append, complete, or takes it ready-made through reset.
 * init puts the initial key and an empty seed into a new shared state, append grows the seed, and
 * complete expands both into key. Copies of a SecretKey have their own key but share that state
 * until one of them calls init again.
 */
#include "crypto/secret_key.h"

#include <openssl/crypto.h>

#include "base/log.h"
#include "crypto/random.h"

namespace trelk {
namespace {

void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) {
    OPENSSL_cleanse(v.data(), v.size());
  }
}

}  // namespace

SecretKeyImpl::~SecretKeyImpl() {
  wipe(initialKey);
  wipe(seed);
}

SecretKey::SecretKey(const uint8_t* bytes, size_t len) : type_(Prf::PRF_HMAC_SHA1) {
  reset(bytes, len);
}

SecretKey::SecretKey(Prf::prf_type_t type) : type_(type) {}

SecretKey::~SecretKey() { wipe(key); }

bool SecretKey::init(size_t initLen, const uint8_t* initData, size_t extraLen,
                     const uint8_t* extraData) {
  std::vector<uint8_t> initial;
  if (initData != nullptr && initLen > 0) {
    initial.assign(initData, initData + initLen);
    if (extraData != nullptr && extraLen > 0) {
      initial.insert(initial.end(), extraData, extraData + extraLen);
    }
  } else {
    // 16 gives 16 bytes, while 0 and 100 both give 64. Extra data is ignored on this path.
    initial.resize(initLen >= 1 && initLen <= MAX_RANDOM_INIT ? initLen : MAX_RANDOM_INIT);
    if (!Random(true).random(initial.data(), initial.size())) {
      TLOG_ERROR << "No initial key: the strong random generator failed";
      return false;
    }
  }
  // The type is captured here, so a later setPrf takes effect only at the next init.
  impl_ = std::make_shared<SecretKeyImpl>(std::move(initial), Prf(type_));
  return true;
}

const uint8_t* SecretKey::initKey() const { return impl_ ? impl_->initialKey.data() : nullptr; }

size_t SecretKey::initSize() const { return impl_ ? impl_->initialKey.size() : 0; }

void SecretKey::append(size_t len, const uint8_t* data) {
  if (!impl_) {
    TLOG_ERROR << "append before init";
    return;
  }
  if (data != nullptr && len > 0) {
    impl_->seed.insert(impl_->seed.end(), data, data + len);
  }
}

bool SecretKey::complete(size_t len) {
  if (!impl_) {
    TLOG_ERROR << "complete before init";
    return false;
  }
  if (impl_->seed.empty()) {
    TLOG_WARN << "no data appended before completing";
  }
  std::vector<uint8_t> expanded = impl_->prf.prfplus(impl_->initialKey, impl_->seed, len);
  // A failed expansion is empty and so has the wrong size, unless len is 0, which succeeds with an
  // empty key.
  if (expanded.size() != len) {
    return false;
  }
  // Wiped first, since the swap hands the old buffer to expanded, which frees it without clearing.
  wipe(key);
  key.swap(expanded);
  return true;
}

void SecretKey::reset(const uint8_t* bytes, size_t len) {
  // The old key is cleared before the copy, so bytes must not point into key itself.
  wipe(key);
  if (bytes != nullptr && len > 0) {
    key.assign(bytes, bytes + len);
  } else {
    key.clear();
  }
}

}  // namespace trelk

/*
 * Computes a short check value keyed with a slice of a SecretKey, using one of four algorithms
 * behind a common interface. The KeyedHash constructor cuts the slice and picks the
 * implementation; append and complete are forwarded to that object, which leaves its value in a
 * buffer held by the shared base class. string, size and verify read just that buffer and its
 * reported length, so a result exists only after complete. A failing library call ends the process
 * through the owner's fatal.
 */
#include "crypto/keyed_hash.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "crypto/openssl_util.h"
#include "util/big_endian.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

// Holds the result buffer and implements size, string and verify for every variant.
class KeyedHashImplA : public KeyedHashImpl {
 public:
  // The buffer can be larger than the reported length because the library writes a whole digest:
  // SHA-1 needs 20 bytes where 12 are reported. The owner reference stays valid because KeyedHash
  // owns this object and can be neither copied nor moved.
  KeyedHashImplA(const KeyedHash& owner, size_t length, size_t bufferSize)
      : owner_(owner), length_(length), bufferSize_(bufferSize), result_(new uint8_t[bufferSize]()) {}
  ~KeyedHashImplA() override { OPENSSL_cleanse(result_.get(), bufferSize_); }

  size_t size() const override { return length_; }
  const uint8_t* string() const override { return result_.get(); }
  bool verify(const uint8_t* data, size_t len) const override {
    if (len != length_ || data == nullptr) {
      TLOG_TRACE << "len != size()";
      return false;
    }
    // Only the reported length is compared, so the digest bytes behind the cut play no part.
    return CRYPTO_memcmp(data, result_.get(), length_) == 0;
  }

 protected:
  // A null label counts as empty, and the terminating zero is not hashed.
  static size_t labelLength(const char* label) { return label != nullptr ? std::strlen(label) : 0; }

  const KeyedHash& owner_;
  const size_t length_;
  const size_t bufferSize_;
  std::unique_ptr<uint8_t[]> result_;
};

class KeyedHashImplSum : public KeyedHashImplA {
 public:
  KeyedHashImplSum(const KeyedHash& owner, const uint8_t* slice, size_t sliceLen)
      : KeyedHashImplA(owner, 4, 4) {
    // The slice is summed first, like ordinary data. This cannot move to the base constructor,
    // where append is still pure virtual; sum_ is already 0 when this body runs.
    append(slice, sliceLen);
  }

  void append(const uint8_t* data, size_t len) override {
    for (size_t i = 0; data != nullptr && i < len; ++i) {
      sum_ += data[i];  // wraps modulo 2^32
    }
  }
  void complete(const char* label) override {
    append(reinterpret_cast<const uint8_t*>(label), labelLength(label));
    // Bytes 01 02 ff add up to 258 and are stored as 00 00 01 02.
    storeBe32(result_.get(), sum_);
  }

 private:
  uint32_t sum_ = 0;
};

// SHA-1 over the key slice, the data and the label, cut to N bytes.
template <size_t N>
class KeyedHashImplSHA1 : public KeyedHashImplA {
 public:
  KeyedHashImplSHA1(const KeyedHash& owner, const uint8_t* slice, size_t sliceLen)
      : KeyedHashImplA(owner, N, 64), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) {
      owner_.fatal("EVP_DigestInit_ex");
    }
    append(slice, sliceLen);
  }

  void append(const uint8_t* data, size_t len) override {
    if (data != nullptr && len > 0 && EVP_DigestUpdate(ctx_.get(), data, len) != 1) {
      owner_.fatal("EVP_DigestUpdate");
    }
  }
  void complete(const char* label) override {
    append(reinterpret_cast<const uint8_t*>(label), labelLength(label));
    unsigned int len = 0;
    // Checked against the full SHA-1 length, not N; the cut is made by length_ alone.
    if (EVP_DigestFinal_ex(ctx_.get(), result_.get(), &len) != 1 || len != 20) {
      owner_.fatal("EVP_DigestFinal_ex");
    }
  }

 private:
  EVPMdCtxPtr ctx_;
};

// HMAC keyed with the slice over the data and the label, cut to N bytes; the digest's full
// length is digestLen.
class KeyedHashImplHMAC : public KeyedHashImplA {
 public:
  // Here the slice is the MAC key and not leading data. Callers see n bytes, the library must
  // deliver digestLen, and bufferSize must be at least digestLen.
  KeyedHashImplHMAC(const KeyedHash& owner, size_t n, size_t bufferSize, const char* digest,
                    size_t digestLen, const uint8_t* slice, size_t sliceLen)
      : KeyedHashImplA(owner, n, bufferSize),
        digestLen_(digestLen),
        ctx_(newHmac(digest, slice, sliceLen)) {
    if (!ctx_) {
      owner_.fatal("EVP_MAC_init");
    }
  }

  void append(const uint8_t* data, size_t len) override {
    if (data != nullptr && len > 0 && EVP_MAC_update(ctx_.get(), data, len) != 1) {
      owner_.fatal("EVP_MAC_update");
    }
  }
  void complete(const char* label) override {
    append(reinterpret_cast<const uint8_t*>(label), labelLength(label));
    size_t len = 0;
    if (EVP_MAC_final(ctx_.get(), result_.get(), &len, bufferSize_) != 1 || len != digestLen_) {
      owner_.fatal("tmp != SIZEKEY " + std::to_string(len));
    }
  }

 private:
  const size_t digestLen_;
  EVPMacCtxPtr ctx_;
};

template <size_t N>
class KeyedHashImplHMAC_SHA1 : public KeyedHashImplHMAC {
 public:
  KeyedHashImplHMAC_SHA1(const KeyedHash& owner, const uint8_t* slice, size_t sliceLen)
      : KeyedHashImplHMAC(owner, N, 64, "SHA1", 20, slice, sliceLen) {}
};

template <size_t N>
class KeyedHashImplHMAC_SHA256 : public KeyedHashImplHMAC {
 public:
  KeyedHashImplHMAC_SHA256(const KeyedHash& owner, const uint8_t* slice, size_t sliceLen)
      : KeyedHashImplHMAC(owner, N, 32, "SHA256", 32, slice, sliceLen) {}
};

KeyedHash::KeyedHash(const char* name, CryptoContext::code_t code, const SecretKey& key,
                     size_t length, size_t offset)
    : name_(name != nullptr ? name : "") {
  const std::vector<uint8_t>& material = key.key;
  // Subtracting after the first test avoids an overflow in offset + length. With 96 bytes of
  // material, offset 64 allows lengths up to 32, and length 0 then takes those last 32.
  if (offset > material.size() || length > material.size() - offset) {
    fatal("Not Enough key material: " + std::to_string(offset) + "+" + std::to_string(length) +
          ">" + std::to_string(material.size()));
  }
  const size_t sliceLen = length != 0 ? length : material.size() - offset;
  const uint8_t* slice = material.data() + offset;
  // The implementation constructors may call fatal() on this half-built object, so the prefix must
  // be ready before the switch.
  name_ += ": ";
  switch (code) {
    case CryptoContext::HASH_SUM:
      impl_.reset(new KeyedHashImplSum(*this, slice, sliceLen));
      break;
    case CryptoContext::HASH_SHA1:
      impl_.reset(new KeyedHashImplSHA1<12>(*this, slice, sliceLen));
      break;
    case CryptoContext::HASH_HMAC_SHA1:
      impl_.reset(new KeyedHashImplHMAC_SHA1<12>(*this, slice, sliceLen));
      break;
    case CryptoContext::HASH_HMAC_SHA256:
      impl_.reset(new KeyedHashImplHMAC_SHA256<16>(*this, slice, sliceLen));
      break;
    default:
      // Does not return, so impl_ is set in every constructed object and the forwarding methods
      // need no null check.
      fatal("Illegal hashing algorithm");
  }
}

KeyedHash::~KeyedHash() = default;

// The lengths must match the template arguments chosen in the constructor. No object exists here,
// so the error path has no name to log.
size_t KeyedHash::size(CryptoContext::code_t code) {
  switch (code) {
    case CryptoContext::HASH_SUM:
      return 4;
    case CryptoContext::HASH_SHA1:
    case CryptoContext::HASH_HMAC_SHA1:
      return 12;
    case CryptoContext::HASH_HMAC_SHA256:
      return 16;
    default:
      break;
  }
  TLOG_FATAL << "Illegal hashing algorithm";
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

void KeyedHash::fatal(const std::string& text) const {
  TLOG_FATAL << name_ << text;
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

}  // namespace trelk

#pragma once
// The short keyed digest by which each side of a connect exchange proves that it holds the
// handshake's key material and saw the same messages (the VERIFY payload). Keyed with a slice of
// a SecretKey's material; the algorithm is a hash code of the crypto context:
//
//   code 3   HASH_SUM          32-bit byte sum (slice, data, label), 4 bytes big-endian
//   code 259 HASH_SHA1         SHA-1 over slice, data and label, first 12 bytes
//   code 515 HASH_HMAC_SHA1    HMAC-SHA1 keyed with the slice over data and label, first 12 bytes
//   code 771 HASH_HMAC_SHA256  HMAC-SHA256 likewise, first 16 bytes
//
// Order of use: construct, append any number of times, complete once, then string()/size() or
// verify(). Misuse that no input can reach (unknown code, slice beyond the material, a failing
// library) is fatal: logged, stack dumped, process ended.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/crypto_context.h"
#include "crypto/secret_key.h"

namespace trelk {

class KeyedHashImpl {
 public:
  virtual ~KeyedHashImpl() = default;
  virtual size_t size() const = 0;
  virtual const uint8_t* string() const = 0;
  virtual void append(const uint8_t* data, size_t len) = 0;
  virtual void complete(const char* label) = 0;
  virtual bool verify(const uint8_t* data, size_t len) const = 0;
};

class KeyedHash {
 public:
  // Keyed with `length` bytes from `offset` of key.key; length 0 takes the rest from offset.
  KeyedHash(const char* name, CryptoContext::code_t code, const SecretKey& key, size_t length,
            size_t offset);
  ~KeyedHash();
  KeyedHash(const KeyedHash&) = delete;
  KeyedHash& operator=(const KeyedHash&) = delete;

  // Result length of a hash code: 4, 12, 12 or 16; fatal for any other code.
  static size_t size(CryptoContext::code_t code);

  void append(const uint8_t* data, size_t len) { impl_->append(data, len); }
  // Appends the label's characters (none for null) and finishes the result.
  void complete(const char* label) { impl_->complete(label); }
  size_t size() const { return impl_->size(); }
  // The result bytes; valid after complete().
  const uint8_t* string() const { return impl_->string(); }
  // A received value against the result, in constant time; false when len != size().
  bool verify(const uint8_t* data, size_t len) const { return impl_->verify(data, len); }

  // "name: ", the prefix of the object's fatal lines.
  const std::string& name() const { return name_; }
  // Logs text after the name at fatal level, dumps the stack and ends the process.
  [[noreturn]] void fatal(const std::string& text) const;

 private:
  std::string name_;
  std::unique_ptr<KeyedHashImpl> impl_;
};

}  // namespace trelk

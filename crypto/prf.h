#pragma once
// The pseudo-random function of the key derivation (HMAC-SHA1 or HMAC-SHA256) and its expansion
// prf+: T(i) = prf(K, T(i-1) | S | i) with i one byte, output T(1) | T(2) | ... cut to n.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gsl/span>

namespace trelk {

class Prf {
 public:
  enum prf_type_t : uint32_t { PRF_HMAC_SHA1 = 0, PRF_HMAC_SHA256 = 1 };
  typedef gsl::span<const uint8_t> span;

  // Longest prf+ output: the block counter is one byte.
  static constexpr size_t MAX_BLOCKS = 255;

  explicit Prf(prf_type_t type) : type_(type) {}
  prf_type_t type() const { return type_; }

  // Output length L of one prf block: 20 or 32.
  size_t prfLength() const;

  // HMAC of data under key, all L bytes; empty when the library fails or the key is longer
  // than the library can take (INT_MAX bytes).
  std::vector<uint8_t> prf(span key, span data) const;
  std::vector<uint8_t> prf(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) const {
    return prf(span(key), span(data));
  }
  // The first outLen bytes of prf(key, data) into out. False, writing nothing, when a pointer or
  // length is zero, outLen exceeds L or the library fails.
  bool prf(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out,
           size_t outLen) const;

  // prf(K, previous | S | i).
  std::vector<uint8_t> tn(span K, span previous, span S, uint8_t i) const;

  // prf+(K, S) cut to n bytes. Empty, after an error line, when n exceeds MAX_BLOCKS blocks or
  // the library fails; otherwise exactly n bytes.
  std::vector<uint8_t> prfplus(span K, span S, size_t n) const;
  std::vector<uint8_t> prfplus(const std::vector<uint8_t>& K, const std::vector<uint8_t>& S,
                               size_t n) const {
    return prfplus(span(K), span(S), n);
  }

 private:
  prf_type_t type_;
};

}  // namespace trelk

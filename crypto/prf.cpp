/*
 * Computes HMAC blocks with the library and chains them into longer output. prfplus calls tn for
 * each block, tn joins the previous block, the seed and the counter, and prf runs the HMAC over
 * that. A library failure travels up as an empty vector, while an unknown type ends the process.
 * The object holds nothing but its type, so calls do not affect each other.
 */
#include "crypto/prf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/log.h"
#include "crypto/openssl_util.h"

namespace trelk {
namespace {

// An unknown type can only come from code: log, dump the stack and end the process.
[[noreturn]] void fatalType(const char* text, uint32_t type, bool lengthFirst) {
  // With true the number sits inside the sentence, as in "prf length for prf type: 7 not
  // implemented"; with false the text already says so and the number ends it.
  if (lengthFirst) {
    TLOG_FATAL << text << type << " not implemented";
  } else {
    TLOG_FATAL << text << type;
  }
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

}  // namespace

size_t Prf::prfLength() const {
  switch (type_) {
    case PRF_HMAC_SHA1:
      return 20;
    case PRF_HMAC_SHA256:
      return 32;
  }
  fatalType("prf length for prf type: ", type_, true);
}

std::vector<uint8_t> Prf::prf(span key, span data) const {
  const EVP_MD* md = nullptr;
  switch (type_) {
    case PRF_HMAC_SHA1:
      md = EVP_sha1();
      break;
    case PRF_HMAC_SHA256:
      md = EVP_sha256();
      break;
    default:
      fatalType("prf not implemented for prf_type ", type_, false);
  }
  // The library takes the key length as an int.
  if (key.size() > static_cast<size_t>(INT_MAX)) {
    TLOG_ERROR << "HMAC key too long: " << key.size();
    return std::vector<uint8_t>();
  }
  // The library refuses a null key pointer even for an empty key.
  static const uint8_t none = 0;
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()),
           data.empty() ? &none : data.data(), data.size(), out.data(), &len) == nullptr) {
    TLOG_ERROR << "HMAC failed: " << opensslErrorText();
    return std::vector<uint8_t>();
  }
  out.resize(len);
  return out;
}

bool Prf::prf(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out,
              size_t outLen) const {
  if (key == nullptr || keyLen == 0 || data == nullptr || dataLen == 0 || out == nullptr ||
      outLen == 0 || outLen > prfLength()) {
    return false;
  }
  std::vector<uint8_t> full = prf(span(key, keyLen), span(data, dataLen));
  // A failed prf gives an empty vector, which is shorter than any outLen admitted above.
  if (full.size() < outLen) {
    return false;
  }
  std::memcpy(out, full.data(), outLen);
  OPENSSL_cleanse(full.data(), full.size());
  return true;
}

std::vector<uint8_t> Prf::tn(span K, span previous, span S, uint8_t i) const {
  std::vector<uint8_t> input;
  // Reserving the exact size keeps the inserts from reallocating, which would leave unwiped copies
  // of key-derived bytes in freed memory.
  input.reserve(previous.size() + S.size() + 1);
  input.insert(input.end(), previous.begin(), previous.end());
  input.insert(input.end(), S.begin(), S.end());
  input.push_back(i);
  std::vector<uint8_t> t = prf(K, span(input));
  OPENSSL_cleanse(input.data(), input.size());
  return t;
}

std::vector<uint8_t> Prf::prfplus(span K, span S, size_t n) const {
  const size_t L = prfLength();
  // Rounds up: 50 bytes with L = 20 take 3 blocks, and the last 10 of the 60 bytes are wiped and
  // cut below. n = 0 takes no block and gives an empty result.
  const size_t blocks = (n + L - 1) / L;
  if (blocks > MAX_BLOCKS) {
    TLOG_ERROR << "prf+ output of " << n << " bytes exceeds " << MAX_BLOCKS << " blocks";
    return std::vector<uint8_t>();
  }
  std::vector<uint8_t> out;
  out.reserve(blocks * L);
  std::vector<uint8_t> previous;
  for (size_t i = 1; i <= blocks; ++i) {
    // The counter starts at 1 and fits one byte because of the block limit. For the first block
    // previous is empty.
    std::vector<uint8_t> t = tn(K, span(previous), S, static_cast<uint8_t>(i));
    if (t.size() != L) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::vector<uint8_t>();
    }
    out.insert(out.end(), t.begin(), t.end());
    // Wiped before the swap, because t then takes over this old buffer and frees it at the end of
    // the pass.
    OPENSSL_cleanse(previous.data(), previous.size());
    previous.swap(t);
  }
  OPENSSL_cleanse(previous.data(), previous.size());
  if (out.size() > n) {
    OPENSSL_cleanse(out.data() + n, out.size() - n);
    out.resize(n);
  }
  return out;
}

}  // namespace trelk

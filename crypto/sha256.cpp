/*
 * Hashes a byte vector in one library call and shortens a digest by copying its first 16 bytes,
 * leaving the full digest unchanged.
 */
#include "crypto/sha256.h"

#include <algorithm>

#include <openssl/sha.h>

namespace trelk {

std::array<uint8_t, 32> Sha256::sha256(const std::vector<uint8_t>& data) {
  std::array<uint8_t, 32> digest;
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

std::array<uint8_t, 16> Sha256::truncate(const std::array<uint8_t, 32>& digest) {
  std::array<uint8_t, 16> head;
  std::copy_n(digest.begin(), head.size(), head.begin());
  return head;
}

}  // namespace trelk

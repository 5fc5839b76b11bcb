#pragma once
// The key material of a remote connection: an initial key, a seed appended during the handshake,
// and on completion prf+(initial key, seed) of the length the data cipher needs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/prf.h"

namespace trelk {

class SecretKeyImpl {
 public:
  SecretKeyImpl(std::vector<uint8_t> initialKey, Prf prf)
      : initialKey(std::move(initialKey)), prf(prf) {}
  ~SecretKeyImpl();
  SecretKeyImpl(const SecretKeyImpl&) = delete;
  SecretKeyImpl& operator=(const SecretKeyImpl&) = delete;

  std::vector<uint8_t> initialKey;
  std::vector<uint8_t> seed;
  Prf prf;
};

class SecretKey {
 public:
  // Longest initial key drawn from the strong generator.
  static constexpr size_t MAX_RANDOM_INIT = 64;

  SecretKey(const uint8_t* bytes, size_t len);
  explicit SecretKey(Prf::prf_type_t type);
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

  // Starts a new derivation. With initData and initLen > 0 the initial key is those bytes,
  // followed by extraData when that is given with extraLen > 0. Otherwise it is initLen (1 to
  // 64, else 64) fresh bytes of the strong generator; when that generator fails, the call
  // returns false and leaves the previous derivation in place.
  bool init(size_t initLen, const uint8_t* initData, size_t extraLen, const uint8_t* extraData);

  // The current derivation's initial key; null and 0 before init.
  const uint8_t* initKey() const;
  size_t initSize() const;

  // Appends to the seed. Without a preceding init it logs an error and does nothing.
  void append(size_t len, const uint8_t* data);
  // key = prf+(initial key, seed, len). False, with key unchanged, without a preceding init or
  // when the expansion fails.
  bool complete(size_t len);
  // key = a copy of the bytes; the derivation stays.
  void reset(const uint8_t* bytes, size_t len);
  void setPrf(Prf::prf_type_t type) { type_ = type; }

  // The finished key material, read by the crypto context and the keyed hashes.
  std::vector<uint8_t> key;

 private:
  std::shared_ptr<SecretKeyImpl> impl_;
  Prf::prf_type_t type_;
};

}  // namespace trelk

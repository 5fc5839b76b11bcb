#pragma once
// HMAC-SHA256 under one fixed key, for many short messages such as data packets. The digest
// contexts after the key's inner and outer pad are computed once at init; a message costs a copy
// of each into a context kept for the purpose, its own compression rounds and the outer block:
// no key schedule, no MAC parameter handling, no context made per message.
//
// The pad states are key material: they are wiped when the object goes or is keyed again.
// compute() works in that one kept context, so one object serves one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace trelk {

class HmacSha256 {
 public:
  static constexpr size_t SIZE = 32;

  HmacSha256();
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // Keys the MAC with keyLen bytes (a key longer than the hash block is hashed first, as HMAC
  // specifies). False when the library fails; the object is then unkeyed.
  [[nodiscard]] bool init(const uint8_t* key, size_t keyLen);

  // The first outLen (at most SIZE) bytes of the MAC of data[0, len) into out. False, with out
  // untouched, when the object is unkeyed, outLen exceeds SIZE or the library fails.
  [[nodiscard]] bool compute(const uint8_t* data, size_t len, uint8_t* out, size_t outLen) const;

 private:
  struct Pads;
  void wipe();

  std::unique_ptr<Pads> pads_;
  bool keyed_ = false;
};

}  // namespace trelk

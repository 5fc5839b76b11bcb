#pragma once
// Random bytes from the crypto library: a strong variant for key material and a pseudo-random
// variant for values that need no secrecy (jitter, handles, nonces of the relay handshake).
#include <cstddef>
#include <cstdint>
#include <memory>

namespace trelk {

class RandomImpl {
 public:
  RandomImpl() = default;
  RandomImpl(const RandomImpl&) = delete;
  RandomImpl& operator=(const RandomImpl&) = delete;
  virtual ~RandomImpl();
  virtual uint32_t operator()() = 0;
  virtual bool random(void* buf, size_t n) = 0;
};

// The library's strong generator. A failure is reported: random() returns false and leaves the
// buffer zeroed, so no caller can go on with unrandom key material.
class RandomTrueImpl : public RandomImpl {
 public:
  uint32_t operator()() override;
  bool random(void* buf, size_t n) override;
};

// The library's public generator; when that fails it falls back to a locally seeded engine,
// so it always delivers.
class PseudoRandomImpl : public RandomImpl {
 public:
  uint32_t operator()() override;
  bool random(void* buf, size_t n) override;
};

class Random {
 public:
  explicit Random(bool strong);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // Four random bytes as a number. The strong variant gives 0, after an error line, when its
  // generator fails: use random() where the value must be secret.
  uint32_t operator()() { return (*impl_)(); }
  // Fills n bytes; false only when the strong generator failed (see RandomTrueImpl). n = 0
  // touches nothing and succeeds.
  bool random(void* buf, size_t n) { return impl_->random(buf, n); }

 private:
  std::unique_ptr<RandomImpl> impl_;
};

}  // namespace trelk

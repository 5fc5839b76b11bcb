#pragma once
// Makes the crypto library's random generator hand out chosen bytes for the lifetime of the
// object (the pattern repeats when more are asked for), so that tests can fix values that code
// draws at random. Like ScopedFailingRandom: single-threaded tests only.
#include <cstdint>
#include <vector>

#include <openssl/types.h>

namespace trelk {
namespace test {

class ScopedChosenRandom {
 public:
  explicit ScopedChosenRandom(std::vector<uint8_t> bytes);
  // The eight bytes of `value`, most significant first.
  static std::vector<uint8_t> bigEndian(uint64_t value);
  ~ScopedChosenRandom();
  ScopedChosenRandom(const ScopedChosenRandom&) = delete;
  ScopedChosenRandom& operator=(const ScopedChosenRandom&) = delete;

 private:
  const RAND_METHOD* previous_;
};

}  // namespace test
}  // namespace trelk

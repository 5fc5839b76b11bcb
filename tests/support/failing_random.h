#pragma once
// Makes the crypto library's random generator fail for the lifetime of the object, so that tests
// see what callers do when no random bytes can be had. Not thread-safe against other users of the
// library: use it in single-threaded tests only.
#include <openssl/types.h>

namespace trelk {
namespace test {

class ScopedFailingRandom {
 public:
  ScopedFailingRandom();
  ~ScopedFailingRandom();
  ScopedFailingRandom(const ScopedFailingRandom&) = delete;
  ScopedFailingRandom& operator=(const ScopedFailingRandom&) = delete;

 private:
  const RAND_METHOD* previous_;
};

}  // namespace test
}  // namespace trelk

/*
 * Fills buffers from the crypto library's generators, choosing the implementation once when a
 * Random is built. Both variants draw through the same chunking helper and differ in what follows
 * a failure: the strong one clears the buffer and reports it, the other fills the buffer from a
 * local engine.
 */
#include "crypto/random.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "crypto/openssl_util.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace trelk {
namespace {

// The library takes int lengths; larger requests go in pieces.
template <class Draw>
bool drawInChunks(Draw draw, void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    // Earlier pieces are already written when a later one fails, so both callers deal with the
    // whole buffer again.
    if (draw(p, chunk) != 1) {
      return false;
    }
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

}  // namespace

RandomImpl::~RandomImpl() = default;

uint32_t RandomTrueImpl::operator()() {
  uint32_t value = 0;
  random(&value, sizeof value);
  return value;
}

bool RandomTrueImpl::random(void* buf, size_t n) {
  if (n == 0) {
    return true;
  }
  if (drawInChunks(RAND_priv_bytes, buf, n)) {
    return true;
  }
  OPENSSL_cleanse(buf, n);
  TLOG_ERROR << "Strong random generator failed: " << opensslErrorText();
  return false;
}

uint32_t PseudoRandomImpl::operator()() {
  uint32_t value = 0;
  random(&value, sizeof value);
  return value;
}

bool PseudoRandomImpl::random(void* buf, size_t n) {
  if (n == 0 || drawInChunks(RAND_bytes, buf, n)) {
    return true;
  }
  TLOG_WARN << "Random generator failed, using the local fallback: " << opensslErrorText();
  // One engine per thread, seeded at that thread's first fallback, so no lock is needed. Its
  // output is predictable and unfit for secrets.
  thread_local std::mt19937 engine{std::random_device{}()};
  auto* p = static_cast<unsigned char*>(buf);
  for (size_t i = 0; i < n; ++i) {
    p[i] = static_cast<unsigned char>(engine());
  }
  return true;
}

Random::Random(bool strong)
    : impl_(strong ? std::unique_ptr<RandomImpl>(new RandomTrueImpl)
                   : std::unique_ptr<RandomImpl>(new PseudoRandomImpl)) {}

}  // namespace trelk

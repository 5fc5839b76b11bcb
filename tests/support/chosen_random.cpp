// The replaceable generator method is the library's own seam for this; it is marked deprecated
// for applications, which is why this one file opts in.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "chosen_random.h"

#include <stdexcept>
#include <utility>

#include <openssl/rand.h>

namespace trelk {
namespace test {
namespace {

std::vector<uint8_t> g_pattern;
size_t g_next = 0;

int chosenBytes(unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = g_pattern.empty() ? 0 : g_pattern[g_next++ % g_pattern.size()];
  }
  return 1;
}
int acceptSeed(const void*, int) { return 1; }
int acceptAdd(const void*, int, double) { return 1; }
int seeded() { return 1; }

const RAND_METHOD kChosen = {acceptSeed, chosenBytes, nullptr, acceptAdd, chosenBytes, seeded};

}  // namespace

ScopedChosenRandom::ScopedChosenRandom(std::vector<uint8_t> bytes) : previous_(RAND_get_rand_method()) {
  // Let the library make its own generators first (see ScopedFailingRandom).
  unsigned char warm[1];
  RAND_bytes(warm, 1);
  RAND_priv_bytes(warm, 1);
  g_pattern = std::move(bytes);
  g_next = 0;
  if (RAND_set_rand_method(&kChosen) != 1) {
    throw std::runtime_error("cannot replace the random method");
  }
}

std::vector<uint8_t> ScopedChosenRandom::bigEndian(uint64_t value) {
  std::vector<uint8_t> out(8);
  for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
  return out;
}

ScopedChosenRandom::~ScopedChosenRandom() {
  RAND_set_rand_method(previous_);
  g_pattern.clear();
}

}  // namespace test
}  // namespace trelk

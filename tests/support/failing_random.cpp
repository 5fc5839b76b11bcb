// The replaceable generator method is the library's own seam for this; it is marked deprecated
// for applications, which is why this one file opts in.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "failing_random.h"

#include <stdexcept>

#include <openssl/rand.h>

namespace trelk {
namespace test {
namespace {

int failBytes(unsigned char*, int) { return 0; }
int acceptSeed(const void*, int) { return 1; }
int acceptAdd(const void*, int, double) { return 1; }
int notSeeded() { return 0; }

const RAND_METHOD kFailing = {acceptSeed, failBytes, nullptr, acceptAdd, failBytes, notSeeded};

}  // namespace

ScopedFailingRandom::ScopedFailingRandom() : previous_(RAND_get_rand_method()) {
  // Let the library make its own generators first: made while the failing method is in place,
  // their state would be left behind at exit.
  unsigned char warm[1];
  RAND_bytes(warm, 1);
  RAND_priv_bytes(warm, 1);
  if (RAND_set_rand_method(&kFailing) != 1) {
    throw std::runtime_error("cannot replace the random method");
  }
}

ScopedFailingRandom::~ScopedFailingRandom() { RAND_set_rand_method(previous_); }

}  // namespace test
}  // namespace trelk

/*
 * Draws, compares and erases the random values of one handshake. Construction fills all four
 * through one generator and a shared success flag, so several failures still give one log line.
 */
#include "crypto/shared_key_handshake.h"

#include <openssl/crypto.h>

#include "base/log.h"
#include "crypto/random.h"

namespace trelk {
namespace {

// The draw stands left of && so that it still runs after an earlier failure; ok can only go from
// true to false.
void fill(SharedKeyHandshake::value_t& value, Random& random, bool& ok) {
  ok = random.random(value.data(), value.size()) && ok;
}

bool equal(const SharedKeyHandshake::value_t& a, const SharedKeyHandshake::value_t& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SharedKeyHandshake::SharedKeyHandshake() {
  Random random(true);
  bool ok = true;
  fill(initiatorNonce, random, ok);
  fill(responderNonce, random, ok);
  fill(initiatorRandom, random, ok);
  fill(responderRandom, random, ok);
  if (!ok) {
    TLOG_ERROR << "No random bytes for the pre-shared-key handshake";
  }
}

// OPENSSL_cleanse, unlike a plain memset, is not optimised away as a dead store just before the
// object ends.
SharedKeyHandshake::~SharedKeyHandshake() {
  OPENSSL_cleanse(initiatorNonce.data(), VALUE_SIZE);
  OPENSSL_cleanse(responderNonce.data(), VALUE_SIZE);
  OPENSSL_cleanse(initiatorRandom.data(), VALUE_SIZE);
  OPENSSL_cleanse(responderRandom.data(), VALUE_SIZE);
}

bool SharedKeyHandshake::validateChallengeInInitiator(const value_t& challenge) const {
  return equal(challenge, initiatorNonce);
}

bool SharedKeyHandshake::validateChallengeInResponder(const value_t& challenge) const {
  return equal(challenge, responderNonce);
}

}  // namespace trelk

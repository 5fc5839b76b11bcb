#include "crypto/shared_key_handshake.h"

#include <set>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/failing_random.h"

namespace trelk {
namespace {

typedef SharedKeyHandshake::value_t Value;

TEST(SharedKeyHandshake, FourFreshRandomValues) {
  const SharedKeyHandshake a, b;
  const Value zero{};
  std::set<Value> seen;
  for (const SharedKeyHandshake* h : {&a, &b}) {
    for (const Value* v : {&h->initiatorNonce, &h->responderNonce, &h->initiatorRandom, &h->responderRandom}) {
      EXPECT_NE(zero, *v);
      seen.insert(*v);
    }
  }
  EXPECT_EQ(8u, seen.size()) << "no two values alike, within and across handshakes";
}

TEST(SharedKeyHandshake, ChallengesMatchOnlyTheirOwnNonceByteForByte) {
  SharedKeyHandshake h;
  EXPECT_TRUE(h.validateChallengeInInitiator(h.initiatorNonce));
  EXPECT_TRUE(h.validateChallengeInResponder(h.responderNonce));
  EXPECT_FALSE(h.validateChallengeInInitiator(h.responderNonce));
  EXPECT_FALSE(h.validateChallengeInResponder(h.initiatorNonce));
  EXPECT_FALSE(h.validateChallengeInInitiator(h.initiatorRandom));
  for (size_t i : {size_t(0), size_t(15), size_t(31)}) {
    Value echo = h.initiatorNonce;
    echo[i] ^= 0x01;
    EXPECT_FALSE(h.validateChallengeInInitiator(echo)) << "byte " << i;
    Value answer = h.responderNonce;
    answer[i] ^= 0x80;
    EXPECT_FALSE(h.validateChallengeInResponder(answer)) << "byte " << i;
  }
  // The client takes the device's values over; the check follows the stored nonce.
  Value device{};
  device.fill(0x5C);
  h.responderNonce = device;
  EXPECT_TRUE(h.validateChallengeInResponder(device));
}

TEST(SharedKeyHandshake, FailingGeneratorIsReported) {
  test::ScopedCaptureLog cap;
  test::ScopedFailingRandom failing;
  const SharedKeyHandshake h;
  EXPECT_TRUE(cap->waitFor("No random bytes for the pre-shared-key handshake"));
  EXPECT_EQ(Value{}, h.initiatorNonce) << "no left-over memory, only zeros";
}

}  // namespace
}  // namespace trelk

#pragma once
// The four 32-byte random values of one pre-shared-key local handshake. The client is the
// initiator: it sends its nonce and random and overwrites the responder's two values with those
// of the device's answer. The complete object is the input of the connection's key derivation
// (CryptoContext::initUtrelkSharedKey), which reads the values in the order declared here.
#include <array>
#include <cstddef>
#include <cstdint>

namespace trelk {

class SharedKeyHandshake {
 public:
  static constexpr size_t VALUE_SIZE = 32;
  typedef std::array<uint8_t, VALUE_SIZE> value_t;

  // Fills all four values from the strong generator. Should it fail, the values are zero and an
  // error is logged; the derivation then still yields keys, but not secret ones.
  SharedKeyHandshake();
  // Wipes the values: they are key material of the connection.
  ~SharedKeyHandshake();
  SharedKeyHandshake(const SharedKeyHandshake&) = default;
  SharedKeyHandshake& operator=(const SharedKeyHandshake&) = default;

  // The echoed initiator nonce, compared in constant time.
  bool validateChallengeInInitiator(const value_t& challenge) const;
  // The responder's counterpart, for the side that answers.
  bool validateChallengeInResponder(const value_t& challenge) const;

  value_t initiatorNonce;
  value_t responderNonce;
  value_t initiatorRandom;
  value_t responderRandom;
};

}  // namespace trelk

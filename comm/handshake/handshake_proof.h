#pragma once
// Fixed byte strings of the connect handshake's proofs, shared by client and server peer: the
// challenge prefix that the client signs together with the basestation's challenge, and the
// labels that end the client's and the server's keyed-hash input. Changing one breaks every
// peer that speaks the protocol.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/packet/packet.h"
#include "comm/packet/peer_capability.h"
#include "crypto/keyed_hash.h"

namespace trelk {

class FacadeContext;

namespace handshake {

constexpr size_t CHALLENGE_PREFIX_LENGTH = 40;
constexpr size_t PROOF_LABEL_LENGTH = 12;

namespace detail {
template <size_t N>
constexpr std::array<uint8_t, N - 1> ascii(const char (&text)[N]) {
  std::array<uint8_t, N - 1> out{};
  for (size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<uint8_t>(text[i]);
  return out;
}
}  // namespace detail

constexpr std::array<uint8_t, CHALLENGE_PREFIX_LENGTH> CHALLENGE_PREFIX =
    detail::ascii("trelk connect challenge signed by client");
constexpr std::array<uint8_t, PROOF_LABEL_LENGTH> CLIENT_LABEL = detail::ascii("client proof");
constexpr std::array<uint8_t, PROOF_LABEL_LENGTH> SERVER_LABEL = detail::ascii("server proof");

// The labels as the keyed hash's completion takes them.
inline const char* clientLabel() {
  static const std::string text(CLIENT_LABEL.begin(), CLIENT_LABEL.end());
  return text.c_str();
}
inline const char* serverLabel() {
  static const std::string text(SERVER_LABEL.begin(), SERVER_LABEL.end());
  return text.c_str();
}

// Items 1-3 of the client proof: the client's certificate, the basestation's, and from protocol
// version 2 the 18-byte block of version and capability set. The client (isClient) hashes its own
// version and the set it sent; the basestation the client's stated version and the merged set.
// False, with nothing appended, when a certificate is missing: a proof without them would bind
// nothing to the peers.
[[nodiscard]] bool makeCPhash(bool asyncDialogue, bool allowHandshakeU, KeyedHash& hash,
                              FacadeContext& ctx, bool isClient, PeerCapability::p2pEncryption_t enc);
// Items 1-3 of the server proof: the client's certificate, the basestation's, then data (the
// connect request as sent). isServer tells which of the context's certificates is the client's.
// False, with nothing appended, when a certificate is missing.
[[nodiscard]] bool makeSPhash(KeyedHash& hash, FacadeContext& ctx, bool isServer, const uint8_t* data,
                              size_t length);

// The proof a connect request or answer carries in its VERIFY payload; false when there is none
// or it cannot be read.
inline bool readProof(const Packet& pck, const uint8_t*& proof, size_t& length) {
  proof = nullptr;
  length = 0;
  const std::shared_ptr<Payload> verify = pck.payloads().getVerify();
  return verify && verify->getVerification(proof, length);
}

}  // namespace handshake
}  // namespace trelk

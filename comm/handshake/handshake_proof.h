#pragma once
// Fixed byte strings of the connect handshake's proofs, shared by client and server peer: the
// challenge prefix that the client signs together with the basestation's challenge, and the
// labels that end the client's and the server's keyed-hash input. Changing one breaks every
// peer that speaks the protocol.
#include <array>
#include <cstddef>
#include <cstdint>

namespace trelk {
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

}  // namespace handshake
}  // namespace trelk

#pragma once
// The relay handshake: the one packet a relay connection sends to the gateway first, and the
// check of the gateway's answer. Two forms:
//   GW_CONN   (21): CERT, CRYPTO 21 (signed NONCE of 36 bytes: TSI cp, sp, co, gateway id),
//                   CRYPTO 38 (NONCE of those 36 bytes and 32 random bytes, for the remote key)
//   GW_CONN_U (23): one NONCE of 38 bytes in the clear:
//                   u8 type, u8 relay flags, u32 cp, u32 sp, u64 co, 20-byte gateway id
// The answer must come in the form of the request and echo the TSI and the gateway id.
#include <cstdint>
#include <string>
#include <vector>
#include <boost/optional.hpp>
#include "comm/fallback/fallback_connection_context.h"
#include "comm/packet/packet.h"
#include "util/buffer.h"

namespace trelk {

// The states of a relay connection: FB_CLOSED belongs to the TCP carrier, FB_FAILED to the
// websocket carrier.
enum FallbackConnectionState : int {
  FB_INIT = 0,
  FB_CONNECTING = 1,
  FB_HANDSHAKE = 2,
  FB_DATA = 3,
  FB_CLOSED = 4,
  FB_FAILED = 5,
};

class FallbackConnectionBase {
 public:
  static constexpr size_t GW_CONN_U_BODY = 38;
  static constexpr size_t GW_CONN_BODY = 36;
  static constexpr size_t GW_CONN_RANDOM = 32;
  static constexpr size_t BUILD_BUFFER = 65536;

  typedef FallbackConnectionContext::Ptr ContextPtr;

  // The form chosen by the context's encrypted flag; empty when it could not be built.
  static boost::optional<std::vector<uint8_t>> buildHandshakePacket(const std::string& name,
                                                                    ContextPtr context);
  static boost::optional<std::vector<uint8_t>> buildEncryptedHandshakePacket(const std::string& name,
                                                                             ContextPtr context);
  // Adds this side's role bit to the context's relay flags.
  static boost::optional<std::vector<uint8_t>> buildUnEncryptedHandshakePacket(
      const std::string& name, ContextPtr context);

  // received: the answer's bytes; answer: the packet made from them. A failed check leaves the
  // context as it was.
  [[nodiscard]] static bool verifyHandshake(IBuffer& received, Packet& answer,
                                            const std::string& name, ContextPtr context);
  [[nodiscard]] static bool verifyUnEncryptedHandshake(IBuffer& received, Packet& answer,
                                                       const std::string& name, ContextPtr context);
  [[nodiscard]] static bool verifyEncryptedHandshake(IBuffer& received, Packet& answer,
                                                     const std::string& name, ContextPtr context);
};

std::string nameGwConnUType(int type);
std::string nameGwConnUFlags(unsigned flags);

}  // namespace trelk

#pragma once
// Builders, readers and checks of the local connect exchange with a device on the LAN: the
// unencrypted U_CONNECT, and the pre-shared-key U_CONNECT_PSK and U_VERIFY_PSK with their
// answers. No state; every request is version 2, sequence 0, no tag, a 16-byte header.
//
//   U_CONNECT      0x83  IPX, CP_ID?, FINGERPRINT?                          no tail
//   U_CONNECT_PSK  0x87  KEY_ID, CP_ID?, FINGERPRINT?, CAPABILITY, NONCE,   tail (8970)
//                        CRYPTO(empty)
//   U_VERIFY_PSK   0x86  CRYPTO(RANDOM, NONCE)                              tail (8970)
//   abort          0x87  flag 0x02, NOTIFY 0x800E                           no tail
//
// Readers return empty when the value is missing; the lookups see into CRYPTO payloads.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <gsl/span>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload.h"
#include "comm/packet/peer_capability.h"
#include "crypto/crypto_context.h"
#include "crypto/shared_key_handshake.h"

namespace trelk {

class LCPacketUtil {
 public:
  typedef boost::shared_ptr<CryptoContext> ContextPtr;
  typedef std::shared_ptr<Payload> PayloadPtr;
  typedef std::array<uint8_t, 32> bytes32_t;

  static constexpr Header::type_t U_CONNECT = Header::U_CONNECT;
  static constexpr Header::type_t U_VERIFY_PSK = static_cast<Header::type_t>(134);
  static constexpr Header::type_t U_CONNECT_PSK = static_cast<Header::type_t>(135);
  static constexpr uint8_t VERSION = 2;

  // NOTIFY codes of the exchange that have no name elsewhere.
  static constexpr uint32_t NOTIFY_CLIENT_ABORT = 0x800E;
  static constexpr uint32_t NOTIFY_BAD_KEY_ID = 0x800F;
  static constexpr uint32_t NOTIFY_CLIENT_CAPABILITIES = 0x8010;
  static constexpr uint32_t NOTIFY_BAD_KEY = 0x8011;

  // The capability offer of U_CONNECT_PSK: type 0, bits = mask = 0x961 (0, 5, 6, 8, 11), code
  // 8970.
  static PeerCapability proposedCapability();

  // Builders. None fails: a missing optional input leaves its payload out (empty pointer).
  static PayloadPtr createIpxPayload();
  static PayloadPtr createCpIdPayload(const boost::optional<std::string>& clientId);
  static PayloadPtr createNoncePayload(gsl::span<const uint8_t> bytes);
  static PayloadPtr createNotifyPayload(uint32_t code);
  static PayloadPtr createFingerprintPayload(bool include, const boost::optional<bytes32_t>& fingerprint);
  static PayloadPtr createKeyIdPayload(const boost::optional<std::array<uint8_t, 16>>& keyId);
  static PayloadPtr createProposedCapabilityPayload();
  // CRYPTO under the context's data code holding RANDOM(random) then NONCE(nonce), encrypted
  // when the packet is encoded.
  static PayloadPtr createVerifyCryptoPayload(const ContextPtr& context, const bytes32_t& random,
                                              const bytes32_t& nonce);
  // CRYPTO under the context's data code protecting nothing.
  static PayloadPtr createEmptyCryptoPayload(const ContextPtr& context);

  // Readers, on a packet whose payloads have been read.
  // The first NOTIFY's code as a TrelkError: 1 gives success, the error codes of the exchange
  // their errors; any other code gives empty with an error line.
  static boost::optional<boost::system::error_code> getNotification(const Packet& packet);
  static boost::optional<PeerCapability> getCapability(const Packet& packet);
  // The first NOTIFY's data when it is exactly 4 bytes, big-endian: the device's server part.
  static boost::optional<uint32_t> getNotificationTSI(const Packet& packet);
  // The top-level NONCE of exactly 32 bytes. Only the top level: the CRYPTO payload of the same
  // answer holds the echo of the client's own nonce, which must never pass for the device's.
  static boost::optional<bytes32_t> getResponderNonce(const Packet& packet);
  // The first CRYPTO payload's first inner RANDOM or NONCE, exactly 32 bytes.
  static boost::optional<bytes32_t> getEncryptedResponderRandom(const Packet& packet);
  static boost::optional<bytes32_t> getEncryptedInitiatorNonce(const Packet& packet);

  // Checks. True when the packet is there, of the type, with the response flag, and (PSK) its
  // tail verifies with the context; then its payloads are read (decrypted with the context for
  // U_CONNECT_PSK). False leaves the payloads unread.
  static bool verifyUConnectResponse(const std::shared_ptr<Packet>& packet);
  static bool verifyUConnectPskResponse(const std::shared_ptr<Packet>& packet, const ContextPtr& context);
  static bool verifyUVerifyPskResponse(const std::shared_ptr<Packet>& packet);
  // Code 8970, then bits 5, 6 and 8 each stated and set.
  static bool verifyCapabilities(const PeerCapability& capability);

  // A request of the exchange: version 2, sequence 0, tag 0, the TSI as given.
  static std::shared_ptr<Packet> createRequest(Header::type_t type, const TSI& tsi);
  // Encodes the packet and, with a context, writes the shared-key integrity tail over it. The
  // wire bytes, or empty when encoding failed.
  static std::shared_ptr<std::vector<uint8_t>> encode(Packet& packet, const ContextPtr& context);
  // The refusal a client sends when it gives up a pre-shared-key handshake.
  static std::shared_ptr<Packet> createAbortPacket(const TSI& tsi);

  // A datagram comes from the device: same port and address, an IPv4-mapped sender compared
  // as IPv4.
  static bool isFromDevice(const boost::asio::ip::udp::endpoint& sender,
                           const boost::asio::ip::udp::endpoint& device);
};

}  // namespace trelk

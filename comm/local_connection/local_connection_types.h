#pragma once
// The input and the results of a local connection to a device on the LAN.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ip/udp.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "comm/packet/peer_capability.h"
#include "crypto/crypto_context.h"
#include "util/clock.h"
#include "util/micro_info.h"
#include "util/tsi.h"

namespace trelk {

namespace udp {
class socket;
}

// A pre-shared key as it is stored: the 16-byte key id followed by the 16-byte key.
struct LocalConnectionPsk {
  std::array<uint8_t, 16> keyId{};
  std::array<uint8_t, 16> key{};
};

struct LocalConnectionOptions {
  // The device id to discover; also the text the pre-shared-key context is prepared from.
  std::string deviceName;
  // Fingerprint of the user's certificate, offered in the connect requests.
  boost::optional<std::array<uint8_t, 32>> fingerprint;
  // The user certificate's e-mail text.
  boost::optional<std::string> clientId;
  // Client part of the connection's TSI; a connection without it fails with error 22.
  boost::optional<uint32_t> tsi;
  // Its presence chooses the pre-shared-key way.
  boost::optional<LocalConnectionPsk> psk;
  // Time between two requests of one handshake step.
  std::chrono::milliseconds resendInterval{1000};
  // Requests one handshake step sends before it gives up.
  int32_t retransmissions = 3;
  // Port of the discovery broadcast; the configured uDevicePort when absent.
  boost::optional<uint16_t> port;
  // The resend timer's clock.
  std::shared_ptr<Clock> clock = realClock();
};

// An unencrypted connection is established; data travels in the clear.
struct LocalUnencryptedResult {
  // The connection's socket; the receiver may use it or open its own.
  std::shared_ptr<udp::socket> socket;
  TSI tsi;
  boost::asio::ip::udp::endpoint endpoint;
  PeerCapability capability;
  MicroInfo info;
};

// A pre-shared-key connection is established; crypto holds the connection's data keys.
struct LocalPskResult : LocalUnencryptedResult {
  boost::shared_ptr<CryptoContext> crypto;
};

// The device offers neither local way: its endpoint and information for the legacy path.
struct LocalLegacyResult {
  boost::asio::ip::udp::endpoint endpoint;
  MicroInfo info;
};

// Receivers visit it by index: 0 error, 1 legacy, 2 unencrypted, 3 pre-shared key.
typedef std::variant<boost::system::error_code, LocalLegacyResult, LocalUnencryptedResult,
                     LocalPskResult>
    LocalConnectionResult;

}  // namespace trelk

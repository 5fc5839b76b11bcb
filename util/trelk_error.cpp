#include "util/trelk_error.h"

#include <sstream>

namespace trelk {

namespace {
// Kept byte for byte as peers and logs know them, misspellings included.
const char* const kMessages[] = {
    "success",
    "failed",
    "stopped",
    "Invalid header",
    "Supplied buffer is too small to handle a full packet",
    "Packet too large",
    "Already sending",
    "Connection is closed",
    "Cannot create fallback handshake packet",
    "Handshake verification failed",
    "Could not connect to proxy",
    "Invalid packet received possibly because the socket was closed",
    "Connect Failed",
    "Rendezvous Connect Failed",
    "Invalid http response",
    "Could not parse json",
    "Device not found",
    "GSP not found",
    "Canceled",
    "Pre shared key has the wrong length",
    "Domain configuration not found",
    "Master secret has the wrong length",
    "Missing ClientPeer TSI",
    "Maximum number of retransmissions reached",
    "Microserver is busy",
    "access denied",
    "encryption mismatch",
    "operation not implemented",
    "failed initializing crypto context",
    "failed initializing crypto context",
    "Challenge failed",
    "Connection aborted",
    "Bad key id",
    "Bad key",
    "The client is missing required capabilities",
    "The device is missing required capabilities",
    "Device dows not support Psk connect",
};
constexpr unsigned kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);
static_assert(kMessageCount == 37, "codes 0 to 36");
}  // namespace

const char* TrelkError::name() const noexcept { return "Trelk errors"; }

std::string TrelkError::message(int code) const {
  if (static_cast<unsigned>(code) < kMessageCount) return kMessages[code];
  std::ostringstream os;
  os << "default error message " << code;
  return os.str();
}

const TrelkError& TrelkErrorCategoryContainer::category() {
  static const TrelkError instance;
  return instance;
}

}  // namespace trelk

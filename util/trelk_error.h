#pragma once
// The engine's own error category: codes 0 to 36 for failures the engine itself detects, each
// with a fixed message. Make a code with trelkError(TrelkErrc::kName).
#include <string>

#include <boost/system/error_code.hpp>

namespace trelk {

class TrelkError : public boost::system::error_category {
 public:
  // Always "Trelk errors".
  const char* name() const noexcept override;
  // The code's text; "default error message " and the value for any code outside 0 to 36.
  std::string message(int code) const override;
};

class TrelkErrorCategoryContainer {
 public:
  // The one category object every code of this category refers to.
  static const TrelkError& category();
};

// The engine's codes by name; the values are what peers, logs and callers know.
enum class TrelkErrc : int {
  kSuccess = 0,
  kFailed = 1,
  kStopped = 2,
  kInvalidHeader = 3,
  kBufferTooSmall = 4,
  kPacketTooLarge = 5,
  kAlreadySending = 6,
  kConnectionClosed = 7,
  kNoHandshakePacket = 8,
  kHandshakeFailed = 9,
  kProxyUnreachable = 10,
  kInvalidPacket = 11,
  kConnectFailed = 12,
  kRendezvousFailed = 13,
  kInvalidHttpResponse = 14,
  kJsonUnparsable = 15,
  kDeviceNotFound = 16,
  kGspNotFound = 17,
  kCanceled = 18,
  kPskWrongLength = 19,
  kDomainConfigurationNotFound = 20,
  kMasterSecretWrongLength = 21,
  kMissingClientPeerTsi = 22,
  kMaxRetransmissions = 23,
  kMicroserverBusy = 24,
  kAccessDenied = 25,
  kEncryptionMismatch = 26,
  kNotImplemented = 27,
  kCryptoInitFailed = 28,
  kCryptoNoKey = 29,
  kChallengeFailed = 30,
  kConnectionAborted = 31,
  kBadKeyId = 32,
  kBadKey = 33,
  kClientCapabilitiesMissing = 34,
  kDeviceCapabilitiesMissing = 35,
  kPskNotSupported = 36,
};

// Code `code` of the engine's category.
inline boost::system::error_code trelkError(TrelkErrc code) {
  return boost::system::error_code(static_cast<int>(code), TrelkErrorCategoryContainer::category());
}

}  // namespace trelk

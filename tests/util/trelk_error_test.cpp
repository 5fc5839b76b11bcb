#include "util/trelk_error.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(TrelkError, MessagesAreExact) {
  const char* const expected[] = {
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
  const TrelkError& category = TrelkErrorCategoryContainer::category();
  for (int code = 0; code <= 36; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(expected[code], category.message(code));
  }
}

TEST(TrelkError, OtherCodesGetTheDefaultText) {
  const TrelkError& category = TrelkErrorCategoryContainer::category();
  EXPECT_EQ("default error message 37", category.message(37));
  EXPECT_EQ("default error message -1", category.message(-1));
  EXPECT_EQ("default error message -2147483648", category.message(INT32_MIN));
  EXPECT_STREQ("Trelk errors", category.name());
}

TEST(TrelkError, CodesShareOneCategory) {
  const boost::system::error_code a(16, TrelkErrorCategoryContainer::category());
  const boost::system::error_code b(16, TrelkErrorCategoryContainer::category());
  EXPECT_EQ(&TrelkErrorCategoryContainer::category(), &TrelkErrorCategoryContainer::category());
  EXPECT_EQ(a, b);
  EXPECT_EQ("Device not found", a.message());
  EXPECT_NE(a, boost::system::error_code(16, boost::system::generic_category()));
  EXPECT_NE(a, trelkError(TrelkErrc::kGspNotFound));
}

TEST(TrelkError, NamesKeepTheValuesCallersKnow) {
  struct Case {
    TrelkErrc name;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {TrelkErrc::kSuccess, 0, "success"},
      {TrelkErrc::kStopped, 2, "stopped"},
      {TrelkErrc::kAlreadySending, 6, "Already sending"},
      {TrelkErrc::kHandshakeFailed, 9, "Handshake verification failed"},
      {TrelkErrc::kRendezvousFailed, 13, "Rendezvous Connect Failed"},
      {TrelkErrc::kCanceled, 18, "Canceled"},
      {TrelkErrc::kMaxRetransmissions, 23, "Maximum number of retransmissions reached"},
      {TrelkErrc::kCryptoNoKey, 29, "failed initializing crypto context"},
      {TrelkErrc::kConnectionAborted, 31, "Connection aborted"},
      {TrelkErrc::kPskNotSupported, 36, "Device dows not support Psk connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const boost::system::error_code e = trelkError(c.name);
    EXPECT_EQ(c.value, e.value());
    EXPECT_EQ(&TrelkErrorCategoryContainer::category(), &e.category());
    EXPECT_EQ(c.text, e.message());
  }
}

}  // namespace
}  // namespace trelk

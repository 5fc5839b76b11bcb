// Covers the portal's reply parsers (app/client/impl/portal/portal_replies.cpp).
#include <gtest/gtest.h>

#include "app/client/impl/portal/portal_replies.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

// Feeds fixed texts straight to the reply parsers, without any network. A reply is split into its
// non-empty lines, the first of which is the status. Signup replies map that status to an event
// code, while profile replies go through a header check and then a certificate extraction that
// works on the raw text. The expected codes and messages are the contract the facade builds on.
TEST(PortalRepliesTest, LinesDropEmptyOnesAndKeepTheirOffsets) {
  const std::string reply = "\n0\n\nok\nx\n";
  EXPECT_EQ(PortalReplies::splitLines(reply), (std::vector<std::string>{"0", "ok", "x"}));
  EXPECT_EQ(PortalReplies::lineOffset(reply, 0), 1u);
  EXPECT_EQ(PortalReplies::lineOffset(reply, 2), 7u);
  // Index 3 is one past the last line and gives npos.
  EXPECT_EQ(PortalReplies::lineOffset(reply, 3), std::string::npos);
  EXPECT_TRUE(PortalReplies::splitLines("").empty());
}

// A sign is accepted, but trailing characters are not, not even a space or a carriage return.
// 2147483647 is the largest 32-bit int and passes, while 99999999999 does not fit and is refused
// instead of being cut.
TEST(PortalRepliesTest, StatusIsOneWholeDecimalNumber) {
  const struct {
    const char* line;
    bool ok;
    int value;
  } cases[] = {{"0", true, 0},     {"+7", true, 7},          {"-3", true, -3},  {"x", false, 0},
               {"", false, 0},     {"-", false, 0},          {"1 ", false, 0},  {"0\r", false, 0},
               {"12a", false, 0},  {"99999999999", false, 0}, {"2147483647", true, 2147483647}};
  for (const auto& c : cases) {
    int value = -99;
    EXPECT_EQ(PortalReplies::parseStatus(c.line, value), c.ok) << c.line;
    // On a refusal the output value is not checked, so callers must look at the result first.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
}

// A status line without a message is accepted with an empty message, but an unreadable status
// drops the message that follows it.
TEST(PortalRepliesTest, SignupStatusesBecomeEventCodes) {
  const struct {
    const char* body;
    bool ok;
    int ec;
    const char* msg;
  } cases[] = {
      {"0\nok", true, -1, "ok"},
      {"2\nbad", false, Event::INVALID_EMAIL_ADDRESS, "bad"},
      {"3\ntaken", false, Event::EMAIL_ADDRESS_IN_USE, "taken"},
      {"4\ndown", false, Event::SYSTEM_ERROR, "down"},
      {"5\ndown", false, Event::SYSTEM_ERROR, "down"},
      {"1\ninternal", false, Event::INTERNAL_ERROR, "internal"},
      // An unknown status leaves the caller's code.
      {"9\nodd", false, -1, "odd"},
      {"x\nbad", false, Event::PORTAL_LOGIN_FAILURE, ""},
      {"0", true, -1, ""},
  };
  for (const auto& c : cases) {
    // A -1 in the table means that the parser left the caller's code alone, which it also does on
    // success.
    int ec = -1;
    std::string msg;
    EXPECT_EQ(PortalReplies::parseSignup(c.body, "a@b.c", ec, msg), c.ok) << c.body;
    EXPECT_EQ(ec, c.ec) << c.body;
    EXPECT_EQ(msg, c.msg) << c.body;
  }
}

// The checks have an order: fewer than two lines, then a non-zero status, then the line count. So
// {"7", "no such user"} reports the server's error although a third line is missing too.
TEST(PortalRepliesTest, ProfileHeaderNeedsStatusZeroAndEnoughLines) {
  const struct {
    std::vector<std::string> lines;
    // Zero-based index of the certificate line, so the reply needs one line more than this: 2 asks
    // for 3 lines, 4 for 5.
    size_t certIndex;
    bool ok;
    const char* msg;
  } cases[] = {
      {{}, 2, false, "The signing server returned a malformed response (missing header - only found 0 fields)"},
      {{"0"}, 2, false, "The signing server returned a malformed response (missing header - only found 1 fields)"},
      {{"7", "no such user"}, 2, false, "The server operation failed: no such user (error code 7)"},
      {{"0", "ok"}, 2, false, "The signing server returned a malformed response (expected 3 fields, got 2)"},
      {{"0", "ok", "h", "-"}, 4, false, "The signing server returned a malformed response (expected 5 fields, got 4)"},
      {{"0", "ok", "pem"}, 2, true, ""},
  };
  for (const auto& c : cases) {
    std::string msg;
    EXPECT_EQ(PortalReplies::validateResponse(c.lines, msg, c.certIndex), c.ok);
    EXPECT_EQ(msg, c.msg);
  }
}

// The blank line before the certificate does not shift its index, because splitLines drops it. The
// result equals the PEM text with its line breaks, and MIIB is no complete certificate, so
// extraction does not parse the content.
TEST(PortalRepliesTest, CertificateRunsFromItsHeaderLineToTheEnd) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string reply = "0\nok\n\n" + pem;
  std::string cert;
  std::string msg;
  ASSERT_TRUE(PortalReplies::extractCert(reply, PortalReplies::splitLines(reply), 2, cert, msg));
  EXPECT_EQ(cert, pem);
  const std::string bad = "0\nok\nnot a certificate";
  EXPECT_FALSE(PortalReplies::extractCert(bad, PortalReplies::splitLines(bad), 2, cert, msg));
  EXPECT_EQ(msg, "The signing server returned a malformed response (missing certificate): [" + bad + "]");
}

}  // namespace
}  // namespace trelk

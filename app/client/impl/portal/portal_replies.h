#pragma once
// The portal's reply texts: lines separated by "\n" (empty lines dropped), line 0 a status
// ("0" = success), line 1 the portal's message and, in a profile reply, the PEM certificate from
// line certIndex to the end of the text. Pure functions, no I/O: the portal facade and the
// profile producers build on them.
#include <cstddef>
#include <string>
#include <vector>

namespace trelk {

class PortalReplies {
 public:
  // The first line of a PEM certificate; a certificate line must begin with it.
  static constexpr const char* kPemCertificateHeader = "-----BEGIN CERTIFICATE-----";

  // The non-empty lines of reply, split at "\n".
  static std::vector<std::string> splitLines(const std::string& reply);
  // Where the non-empty line `index` begins in reply; npos when there are not that many.
  static size_t lineOffset(const std::string& reply, size_t index);
  // A whole decimal integer with an optional sign and nothing else, within int's range.
  [[nodiscard]] static bool parseStatus(const std::string& line, int& status);

  // The verdict on a signup reply body: true for status 0. Otherwise ec is the failure's event
  // code (INTERNAL_ERROR stays for unknown statuses) and msg the portal's message. ec is not
  // touched on success, as the caller has set it.
  [[nodiscard]] static bool parseSignup(const std::string& body, const std::string& email, int& ec, std::string& msg);

  // A profile reply's header: at least two lines, status "0", and certIndex + 1 lines.
  [[nodiscard]] static bool validateResponse(const std::vector<std::string>& lines, std::string& msg, size_t certIndex);
  // cert := reply from the start of line certIndex on, when that line begins with the PEM
  // header.
  [[nodiscard]] static bool extractCert(const std::string& reply, const std::vector<std::string>& lines,
                                        size_t certIndex, std::string& cert, std::string& msg);
};

}  // namespace trelk

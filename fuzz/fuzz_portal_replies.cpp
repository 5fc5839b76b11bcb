// The portal's reply texts as the signup and profile parsers read them; the first byte picks the
// certificate line (2 for users, 4 for devices). Checks what the parsers promise: lines are the
// non-empty pieces at their offsets, an accepted header has status "0" and the certificate's
// line, an extracted certificate is the reply's tail from its header on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/client/impl/portal/portal_replies.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t certIndex = (data[0] & 1) ? 4 : 2;
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);
  using trelk::PortalReplies;

  const std::vector<std::string> lines = PortalReplies::splitLines(reply);
  for (size_t i = 0; i < lines.size(); ++i) {
    check(!lines[i].empty() && lines[i].find('\n') == std::string::npos);
    check(reply.compare(PortalReplies::lineOffset(reply, i), lines[i].size(), lines[i]) == 0);
  }
  check(PortalReplies::lineOffset(reply, lines.size()) == std::string::npos);

  int status = 0;
  if (!lines.empty() && PortalReplies::parseStatus(lines[0], status)) {
    check(lines[0].find_first_not_of("+-0123456789") == std::string::npos);
  }
  int ec = -1;
  std::string msg;
  if (PortalReplies::parseSignup(reply, "a@b.c", ec, msg)) check(ec == -1 && status == 0);

  std::string headerMsg;
  if (PortalReplies::validateResponse(lines, headerMsg, certIndex)) {
    check(lines[0] == "0" && lines.size() > certIndex && headerMsg.empty());
  } else {
    check(!headerMsg.empty());
  }
  std::string cert;
  std::string certMsg;
  if (PortalReplies::extractCert(reply, lines, certIndex, cert, certMsg)) {
    const char* header = PortalReplies::kPemCertificateHeader;
    check(cert.compare(0, std::strlen(header), header) == 0);
    check(reply.size() >= cert.size() && reply.compare(reply.size() - cert.size(), cert.size(), cert) == 0);
  }
  return 0;
}

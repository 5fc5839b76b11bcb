#include "app/client/impl/portal/portal_replies.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

std::vector<std::string> PortalReplies::splitLines(const std::string& reply) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    if (end > start) lines.push_back(reply.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

size_t PortalReplies::lineOffset(const std::string& reply, size_t index) {
  size_t start = 0;
  size_t seen = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    if (end > start) {
      if (seen == index) return start;
      ++seen;
    }
    start = end + 1;
  }
  return std::string::npos;
}

bool PortalReplies::parseStatus(const std::string& line, int& status) {
  size_t i = 0;
  if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
  if (i == line.size()) return false;
  for (size_t j = i; j < line.size(); ++j) {
    if (line[j] < '0' || line[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(line.c_str(), &end, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  status = static_cast<int>(value);
  return true;
}

bool PortalReplies::parseSignup(const std::string& body, const std::string& email, int& ec, std::string& msg) {
  const std::vector<std::string> lines = splitLines(body);
  int status = 0;
  if (lines.empty() || !parseStatus(lines[0], status)) {
    ec = Event::PORTAL_LOGIN_FAILURE;
    TLOG_ERROR << "Malformed status code from server: " << (lines.empty() ? std::string() : lines[0]);
    return false;
  }
  msg = lines.size() > 1 ? lines[1] : std::string();
  switch (status) {
    case 0:
      TLOG_TRACE << "Successfully requested account creation for user " << email;
      return true;
    case 1:
      ec = Event::INTERNAL_ERROR;
      break;
    case 2:
      ec = Event::INVALID_EMAIL_ADDRESS;
      break;
    case 3:
      ec = Event::EMAIL_ADDRESS_IN_USE;
      break;
    case 4:
    case 5:
      ec = Event::SYSTEM_ERROR;
      break;
    default:
      TLOG_ERROR << "Unexpected error " << status << " from server: " << msg;
      return false;
  }
  TLOG_ERROR << "Sign up failed - portal error code " << status << " (trelk ec " << ec << "): " << msg;
  return false;
}

bool PortalReplies::validateResponse(const std::vector<std::string>& lines, std::string& msg, size_t certIndex) {
  if (lines.size() <= 1) {
    msg = "The signing server returned a malformed response (missing header - only found " +
          std::to_string(lines.size()) + " fields)";
    return false;
  }
  if (lines[0] != "0") {
    msg = "The server operation failed: " + lines[1] + " (error code " + lines[0] + ")";
    return false;
  }
  if (lines.size() < certIndex + 1) {
    msg = "The signing server returned a malformed response (expected " + std::to_string(certIndex + 1) +
          " fields, got " + std::to_string(lines.size()) + ")";
    return false;
  }
  return true;
}

bool PortalReplies::extractCert(const std::string& reply, const std::vector<std::string>& lines, size_t certIndex,
                                std::string& cert, std::string& msg) {
  const size_t headerLength = std::strlen(kPemCertificateHeader);
  if (certIndex >= lines.size() || lines[certIndex].compare(0, headerLength, kPemCertificateHeader) != 0) {
    msg = "The signing server returned a malformed response (missing certificate): [" + reply + "]";
    return false;
  }
  const size_t offset = lineOffset(reply, certIndex);
  if (offset == std::string::npos) {
    msg = "The signing server returned a malformed response (missing certificate): [" + reply + "]";
    return false;
  }
  cert = reply.substr(offset);
  TLOG_DEBUG << "Retrieved signed certificate from portal: " << cert;
  return true;
}

}  // namespace trelk

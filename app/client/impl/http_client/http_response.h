#pragma once
// The answer to one HTTP(S) exchange. It is handed out inside an optional: absent means the
// exchange failed; any status, 4xx and 5xx included, is a present answer for the caller to judge.
#include <cstdint>
#include <optional>
#include <string>

namespace trelk {

struct HttpResponse {
  // Of the final response, after redirects; 304 when the library reports an unmet time condition.
  int status = 0;
  // The server's modification time of the document in seconds since 1970: present whenever the
  // library could be asked, and then -1 when the server sent none.
  std::optional<int64_t> remoteFileTime;
  // Empty when the server sent none.
  std::string contentType;
  // The collected body; empty when the request had a sink.
  std::string body;
  // Average download speed in bytes per second as the library measured it; 0 when it can't tell.
  double downloadSpeed = 0;
};

}  // namespace trelk

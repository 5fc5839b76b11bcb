#pragma once
// One HTTP(S) exchange as the caller asks for it: a plain record, copied by value.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace trelk {

struct HttpRequest {
  // Absolute, with the scheme https or http.
  std::string url;
  // What the caller means ("POST" for every portal request); the transport decides from the
  // body: a non-empty body is POSTed byte for byte, an empty one makes a GET.
  std::string method;
  std::string body;
  // Extra header lines, sent in key order; a name or value holding a CR or LF fails the request
  // before anything is sent.
  std::map<std::string, std::string> headers;
  // User and password for HTTP authentication; each part is passed only when non-empty.
  std::optional<std::pair<std::string, std::string>> credentials;
  // Largest body accepted, in bytes, whether or not the server announces the length.
  std::optional<int64_t> maxFileSize;
  // Receive-rate cap in bytes per second.
  std::optional<int64_t> maxRecvSpeed;
  // When set, the body is streamed into it instead of being collected in the response.
  std::shared_ptr<std::ostream> sink;
  // Whole-transfer time-out in milliseconds (connect, header and body); when absent, the
  // transport's deadline for the body bound (see CurlSettings).
  std::optional<int64_t> timeoutMs;

  // Sets or replaces the header "Content-Type".
  void setContentType(const std::string& type);
};

}  // namespace trelk

#pragma once
// A thin, fixed-policy client over one libcurl easy handle: certificate checking against the
// engine's CA bundle, redirects, time-outs (every request has a whole deadline) and user agent
// are the same for every request; the caller fills a request record and reads a response record.
//
// The library is initialised once per process, on the first client (concurrent first uses
// initialise once), and cleaned up at exit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <curl/curl.h>

#include "app/client/impl/http_client/http_request.h"
#include "app/client/impl/http_client/http_response.h"
#include "util/http_client/curl/curl_settings.h"

namespace trelk {

class CurlClient {
 public:
  // Redirects followed before the transfer fails: a loop must not run until the low-speed rule
  // ends it.
  static constexpr long kMaxRedirects = 10;
  // Largest body collected in memory when the request names no maxFileSize and has no sink.
  static constexpr int64_t kMaxCollectedBody = int64_t{16} * 1024 * 1024;

  // Where `writer` puts the bytes: the stream, at most `limit` bytes in all when one is set.
  // With maxRecvSpeed, the writer holds the body to that many bytes per second since `start`
  // (the library's own cap lets bursts of many times the rate through); a wait that would pass
  // `deadline` ends the transfer there.
  struct WriteTarget {
    std::ostream* stream = nullptr;
    std::optional<int64_t> limit;
    int64_t written = 0;
    std::optional<int64_t> maxRecvSpeed;
    std::chrono::steady_clock::time_point start;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  // With the settings of the configuration.
  CurlClient();
  // Initialises the library when this is the process's first client, makes the easy handle and
  // resolves the CA bundle (installing the built-in one when it is missing).
  explicit CurlClient(const CurlSettings& settings);
  virtual ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // One blocking exchange; absent when it failed (the reason is logged; the body never is, and
  // the URL only with its credentials and secret parameters masked). Refused before anything is
  // sent when a header name or value holds a CR or LF. Without a timeoutMs of its own the request
  // ends at the settings' deadline for its body bound (maxFileSize, else kMaxCollectedBody).
  [[nodiscard]] std::optional<HttpResponse> executeRequest(const HttpRequest& request);

  // Ends every transfer running in the process within about a second (the library reports
  // progress at least that often); transfers begun afterwards are not affected. For shut-down.
  static void abortTransfers();

  // The body callback, `target` a WriteTarget: appends size * count bytes to its stream and
  // returns that count, after waiting as long as the rate cap asks. Returns 0, which makes the library abort the transfer, for a null target
  // or stream, for bytes that would pass the limit (none of them is written), when the stream
  // fails to take them and when the rate cap would wait past the deadline.
  static size_t writer(char* data, size_t size, size_t count, void* target);

  // The resolved CA bundle; empty when none was found (the library's default trust store is used).
  const std::string& caBundlePath() const { return caBundlePath_; }

  // How often the library's global initialisation has run in this process: 1 once any client
  // was made.
  static int globalInitialisations();

 private:
  struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  CurlSettings settings_;
  std::unique_ptr<CURL, EasyCleanup> handle_;
  std::string caBundlePath_;
};

}  // namespace trelk

#pragma once
// The fixed transport policy of every HTTP(S) exchange, handed to the client by whoever makes
// it; the defaults are the engine's.
#include <chrono>
#include <cstdint>
#include <string>

namespace trelk {

struct HttpRequest;

struct CurlSettings {
  // Body bounds of the engine's kinds of request.
  static constexpr int64_t kBundleDownloadBytes = int64_t{64} << 20;
  static constexpr int64_t kDriverLookupBytes = int64_t{64} << 20;
  static constexpr int64_t kPortalRequestBytes = int64_t{1} << 20;

  // Bounds the TCP connect and the TLS handshake together.
  std::chrono::milliseconds connectTimeout{15000};
  // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime is aborted, whatever
  // its deadline.
  long lowSpeedLimit = 1;
  std::chrono::seconds lowSpeedTime{15};
  // Every request has a whole deadline (connect, header and body): the connect time-out plus its
  // body bound at this many bytes per second, unless the request sets its own timeoutMs. A server
  // that trickles cannot hold a request longer.
  int64_t minimumRate = 512 * 1024;
  // The body bounds, and through them the deadlines, of skin bundle downloads, device driver
  // bundle downloads and portal requests.
  int64_t bundleDownloadBytes = kBundleDownloadBytes;
  int64_t driverLookupBytes = kDriverLookupBytes;
  int64_t portalRequestBytes = kPortalRequestBytes;
  // The CA bundle, relative to the user data directory or the resource directory.
  std::string caBundleName = "roots/cacert.pem";

  // The defaults with the CA bundle named by the keys caBundleDir and caBundleFile.
  static CurlSettings fromConfiguration();

  // connectTimeout plus bodyBytes at minimumRate (a minimumRate below 1 counts as 1).
  std::chrono::milliseconds deadlineFor(int64_t bodyBytes) const;
  // Sets the request's maxFileSize to bodyBytes and its timeoutMs to deadlineFor(bodyBytes).
  void bound(HttpRequest& request, int64_t bodyBytes) const;
};

}  // namespace trelk

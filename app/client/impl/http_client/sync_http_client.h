#pragma once
// One blocking HTTP(S) exchange on the caller's thread. Every call makes its own client, handle
// and connection and releases them before it returns: nothing (connections, cookies, DNS
// answers) survives from one call to the next. Any thread may call.
#include <optional>

#include "app/client/impl/http_client/http_request.h"
#include "app/client/impl/http_client/http_response.h"
#include "util/http_client/curl/curl_settings.h"

namespace trelk {

class SyncHttpClient {
 public:
  SyncHttpClient() = delete;

  // With the transport settings of the configuration.
  [[nodiscard]] static std::optional<HttpResponse> httpRequest(const HttpRequest& request);
  [[nodiscard]] static std::optional<HttpResponse> httpRequest(const HttpRequest& request,
                                                               const CurlSettings& settings);
};

}  // namespace trelk

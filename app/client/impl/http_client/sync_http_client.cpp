#include "app/client/impl/http_client/sync_http_client.h"

#include "util/http_client/curl/curl_client.h"

namespace trelk {

std::optional<HttpResponse> SyncHttpClient::httpRequest(const HttpRequest& request) {
  return httpRequest(request, CurlSettings::fromConfiguration());
}

std::optional<HttpResponse> SyncHttpClient::httpRequest(const HttpRequest& request, const CurlSettings& settings) {
  CurlClient client(settings);
  return client.executeRequest(request);
}

}  // namespace trelk

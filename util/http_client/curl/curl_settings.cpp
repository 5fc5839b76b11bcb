#include "util/http_client/curl/curl_settings.h"

#include <algorithm>

#include "app/client/impl/http_client/http_request.h"
#include "base/configuration.h"

namespace trelk {

CurlSettings CurlSettings::fromConfiguration() {
  CurlSettings settings;
  settings.caBundleName =
      Configuration::instance->caBundleDir(false) + "/" + Configuration::instance->caBundleFile(false);
  return settings;
}

std::chrono::milliseconds CurlSettings::deadlineFor(int64_t bodyBytes) const {
  const int64_t rate = std::max<int64_t>(minimumRate, 1);
  const int64_t bytes = std::max<int64_t>(bodyBytes, 0);
  // Whole seconds first and the rest apart: bytes * 1000 would overflow for the largest bounds.
  const int64_t ms = bytes / rate * 1000 + bytes % rate * 1000 / rate;
  return connectTimeout + std::chrono::milliseconds(ms);
}

void CurlSettings::bound(HttpRequest& request, int64_t bodyBytes) const {
  request.maxFileSize = bodyBytes;
  request.timeoutMs = deadlineFor(bodyBytes).count();
}

}  // namespace trelk

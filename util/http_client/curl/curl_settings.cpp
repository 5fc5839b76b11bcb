#include "util/http_client/curl/curl_settings.h"

#include "base/configuration.h"

namespace trelk {

CurlSettings CurlSettings::fromConfiguration() {
  CurlSettings settings;
  settings.caBundleName =
      Configuration::instance->caBundleDir(false) + "/" + Configuration::instance->caBundleFile(false);
  return settings;
}

}  // namespace trelk

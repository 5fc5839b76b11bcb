#include "app/client/impl/portal/portal_settings.h"

#include "app/client/impl/http_client/http_request.h"
#include "app/client/impl/http_client/sync_http_client.h"
#include "base/configuration.h"
#include "base/log.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

namespace {
const char* const kHttpsScheme = "https://";
}  // namespace

PortalSettings PortalSettings::fromConfiguration() {
  const Configuration& config = *Configuration::instance;
  PortalSettings settings;
  settings.scheme = config.portalUrlScheme(false);
  settings.signupPath = config.urlSignup(false);
  settings.resetPath = config.urlReset(false);
  settings.userRegisterPath = config.urlUserRegister(false);
  settings.deviceRegisterPath = config.urlDeviceRegister(false);
  return settings;
}

std::string PortalSettings::url(const std::string& host, const std::string& path) const {
  return scheme + host + path;
}

std::optional<HttpResponse> PortalSettings::post(const std::string& host, const std::string& path,
                                                 const std::string& body) const {
  // Every portal form carries a password: it goes over verified TLS or not at all.
  if (scheme != kHttpsScheme) {
    TLOG_ERROR << "Portal scheme is not https, request not sent: " << url(host, path);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = url(host, path);
  request.method = "POST";
  request.body = body;
  request.setContentType("application/x-www-form-urlencoded");
  const CurlSettings transport = CurlSettings::fromConfiguration();
  transport.bound(request, transport.portalRequestBytes);
  return SyncHttpClient::httpRequest(request, transport);
}

}  // namespace trelk

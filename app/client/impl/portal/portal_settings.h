#pragma once
// Where the portal's operations live: the scheme put before the portal host and the path of each
// operation, as the configuration names them (read when the settings are made).
#include <optional>
#include <string>

#include "app/client/impl/http_client/http_response.h"

namespace trelk {

struct PortalSettings {
  std::string scheme;  // "https://"
  std::string signupPath;
  std::string resetPath;
  std::string userRegisterPath;
  std::string deviceRegisterPath;

  static PortalSettings fromConfiguration();

  // scheme + host + path.
  std::string url(const std::string& host, const std::string& path) const;
  // POSTs the form body (application/x-www-form-urlencoded) to url(host, path); absent when no
  // answer came.
  std::optional<HttpResponse> post(const std::string& host, const std::string& path, const std::string& body) const;
  static bool isSuccess(const std::optional<HttpResponse>& response) {
    return response && response->status >= 200 && response->status <= 299;
  }
};

}  // namespace trelk

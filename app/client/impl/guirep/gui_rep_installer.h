#pragma once
// Installs skin and device driver bundles below a base folder (the user data directory), at most
// once per htmlDeviceDriverCacheTimeout seconds per bundle unless forced. Installs of one bundle
// run one at a time in the process: a second one waits and then, as a rule, finds the bundle
// installed too recently to fetch it again.
#include <memory>
#include <optional>
#include <string>

#include "util/http_client/curl/curl_settings.h"

namespace trelk {

class BundleDescriptor;
class BundleInstallHistory;

class GuiRepInstaller {
 public:
  // On the process-wide install history.
  GuiRepInstaller();
  // On the caller's history, which outlives the installer.
  explicit GuiRepInstaller(BundleInstallHistory& history);
  // On the caller's history; downloads with `transport` instead of the configuration's settings.
  GuiRepInstaller(BundleInstallHistory& history, const CurlSettings& transport);
  ~GuiRepInstaller() {}

  // True when the bundle was installed, or skipped (by configuration, by the descriptor, or
  // installed too recently: force and deviceDriverInstallation "always" skip that check). On
  // false, `error` and `message` say why. `updated`: a bundle was unpacked in this call.
  [[nodiscard]] bool install(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor, int& error,
                             std::string& message, bool& updated, bool force);
  // install; when that fails, once more from fallbackUrl (set as the descriptor's override), not
  // forced.
  [[nodiscard]] bool installWithFallback(const std::string& baseDir, std::shared_ptr<BundleDescriptor> descriptor,
                                         const std::string& fallbackUrl, int& error, std::string& message,
                                         bool& updated, bool force);

 private:
  BundleInstallHistory& history();

  BundleInstallHistory* history_ = nullptr;  // not owned; null: the process-wide one
  std::optional<CurlSettings> transport_;     // absent: the configuration's
};

}  // namespace trelk

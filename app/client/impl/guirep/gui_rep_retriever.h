#pragma once
// Fetches one bundle (copies nothing: a "file://" bundle is unpacked where it lies; anything else
// is downloaded with an HTTP GET next to its folder) and unpacks it when it differs from the one
// unpacked last. Runs on the caller's thread; see GuiRepRetrieverImpl for the steps.
#include <memory>
#include <string>

#include "util/http_client/curl/curl_settings.h"

namespace trelk {

class BundleDescriptor;
class GuiRepRetrieverImpl;
class GuiRepUrlStrategy;

class GuiRepRetriever {
 public:
  // `strategy` may be empty: a default one is made on first need. Downloads run with the
  // transport settings of the configuration.
  explicit GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy = nullptr);
  // Downloads run with `transport`: its body bounds and deadlines hold for them.
  GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy, const CurlSettings& transport);
  ~GuiRepRetriever();
  GuiRepRetriever(const GuiRepRetriever&) = delete;
  GuiRepRetriever& operator=(const GuiRepRetriever&) = delete;

  // True when the bundle is installed below baseDir afterwards (a failed download of an
  // installed bundle included). `updated`: a bundle was unpacked in this call. On false, `error`
  // and `message` tell why (GUIREP_INSTALL_FAILED, or GUIREP_DOWNLOAD_FAIL with the URL).
  [[nodiscard]] bool installGuiRep(BundleDescriptor& descriptor, const std::string& baseDir, int& error,
                                   std::string& message, bool& updated);

  // The strategy given, else the default one.
  std::shared_ptr<GuiRepUrlStrategy> urlStrategy();

 private:
  std::unique_ptr<GuiRepRetrieverImpl> impl_;
};

}  // namespace trelk

#pragma once
// The steps of GuiRepRetriever. Files of one bundle below the base folder B:
//   getBundleSubDir(B)                 the unpacked folder
//   getBundleFilename(B)               the downloaded zip, kept for the next start
//   getBundleFilename(B) + ".tmp"      a download in progress (removed whatever happens)
//   <folder>/<zip file name>.md5       MD5 of the zip unpacked last
//   <folder>.unpack-XXXXXXXX           an unpacking in progress, swapped in for the folder when
//                                      complete (removed whatever happens)
#include <cstdint>
#include <memory>
#include <string>

#include "util/http_client/curl/curl_settings.h"

namespace trelk {

class BundleDescriptor;
class GuiRepUrlStrategy;

class GuiRepRetrieverImpl {
 public:
  // Largest skin bundle download taken by default; a longer body fails the download.
  static constexpr int64_t kMaxBundleFileSize = CurlSettings::kBundleDownloadBytes;

  // Downloads take their body bound and deadline from `transport`: bundleDownloadBytes for skins,
  // driverLookupBytes for device drivers.
  GuiRepRetrieverImpl(std::shared_ptr<GuiRepUrlStrategy> strategy, CurlSettings transport);
  ~GuiRepRetrieverImpl();

  [[nodiscard]] bool installGuiRep(BundleDescriptor& descriptor, const std::string& baseDir, int& error,
                                   std::string& message, bool& updated);
  std::shared_ptr<GuiRepUrlStrategy> urlStrategy();

  // Unpacks zipFile into bundleDir unless its MD5 equals the folder's checksum record (true
  // without unpacking then), and records the MD5 after unpacking. On false, `error` is
  // GUIREP_INSTALL_FAILED and `message` says why.
  [[nodiscard]] static bool unzipHtmlDd(const std::string& zipFile, const std::string& bundleDir, int& error,
                                        std::string& message);
  // As above; `unpacked`: the zip was unpacked (false when its MD5 matched the record).
  [[nodiscard]] static bool unzipHtmlDd(const std::string& zipFile, const std::string& bundleDir, int& error,
                                        std::string& message, bool& unpacked);

 private:
  enum class Download { kUnpacked, kNotUnpacked, kFailed };
  // Unpacks the local bundle, or the stored download when that is at least as new.
  static bool unpackLocal(const std::string& localFile, const std::string& zipFile, int64_t localTime,
                          const std::string& bundleDir, int& error, std::string& message);
  // GETs url into zipFile + ".tmp", at most bodyBytes within their deadline; a 200 replaces
  // zipFile (with the server's time) and unpacks it.
  Download download(const std::string& url, int64_t bodyBytes, const std::string& zipFile, int64_t localTime,
                    const std::string& bundleDir, int& error, std::string& message);
  // The end of every retrieval that reached no unpacking of its own.
  static bool useInstalledOrStored(const BundleDescriptor& descriptor, const std::string& baseDir,
                                   const std::string& url, const std::string& zipFile, const std::string& bundleDir,
                                   int& error, std::string& message, bool& updated);

  std::shared_ptr<GuiRepUrlStrategy> strategy_;
  std::shared_ptr<GuiRepUrlStrategy> defaultStrategy_;
  const CurlSettings transport_;
};

}  // namespace trelk

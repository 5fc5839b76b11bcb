#include "app/client/impl/guirep/gui_rep_retriever.h"

#include <fstream>

#include <boost/filesystem.hpp>

#include "app/client/impl/guirep/bundle_files.h"
#include "app/client/impl/guirep/gui_rep_retriever_impl.h"
#include "app/client/impl/guirep/gui_rep_url_strategy.h"
#include "app/client/impl/http_client/sync_http_client.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/utrelk/bundle_descriptor.h"
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/trelk_events.h"
#include "util/unzip/unzip.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace fs = boost::filesystem;

namespace trelk {

namespace {

const char kFileScheme[] = "file://";

// The MD5 record of the zip that the folder holds unpacked.
std::string checksumRecord(const std::string& zipFile, const std::string& bundleDir) {
  return bundleDir + "/" + boost::filesystem::path(zipFile).filename().string() + ".md5";
}

bool beginsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool isRegularFile(const std::string& path) {
  boost::system::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

GuiRepRetriever::GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy)
    : GuiRepRetriever(std::move(strategy), CurlSettings::fromConfiguration()) {}

GuiRepRetriever::GuiRepRetriever(std::shared_ptr<GuiRepUrlStrategy> strategy, const CurlSettings& transport)
    : impl_(std::make_unique<GuiRepRetrieverImpl>(std::move(strategy), transport)) {}

GuiRepRetriever::~GuiRepRetriever() = default;

bool GuiRepRetriever::installGuiRep(BundleDescriptor& descriptor, const std::string& baseDir, int& error,
                                    std::string& message, bool& updated) {
  return impl_->installGuiRep(descriptor, baseDir, error, message, updated);
}

std::shared_ptr<GuiRepUrlStrategy> GuiRepRetriever::urlStrategy() { return impl_->urlStrategy(); }

GuiRepRetrieverImpl::GuiRepRetrieverImpl(std::shared_ptr<GuiRepUrlStrategy> strategy, CurlSettings transport)
    : strategy_(std::move(strategy)), transport_(std::move(transport)) {}

GuiRepRetrieverImpl::~GuiRepRetrieverImpl() = default;

std::shared_ptr<GuiRepUrlStrategy> GuiRepRetrieverImpl::urlStrategy() {
  if (strategy_) return strategy_;
  if (!defaultStrategy_) defaultStrategy_ = std::make_shared<GuiRepUrlStrategy>();
  return defaultStrategy_;
}

bool GuiRepRetrieverImpl::installGuiRep(BundleDescriptor& descriptor, const std::string& baseDir, int& error,
                                        std::string& message, bool& updated) {
  error = Event::GUIREP_INSTALL_FAILED;
  updated = false;
  std::string url;
  if (!descriptor.createDownloadUrl(url)) {
    message = "Create gui-rep-url failed";
    TLOG_TRACE << message;
    return false;
  }
  std::string localFile;
  if (descriptor.hasOverride() && beginsWith(url, kFileScheme)) localFile = url.substr(sizeof kFileScheme - 1);
  if (descriptor.hasOverride() && localFile.empty()) {
    std::string host;
    if (!descriptor.getDownloadHost(host)) {
      message = "Could not get download host";
      TLOG_WARN << message;
      return false;
    }
  }
  std::string zipFile;
  if (!descriptor.getBundleFilename(baseDir, zipFile)) {
    message = "Could not get bundle filename";
    TLOG_TRACE << message;
    return false;
  }
  const int64_t localTime = getModificationTime(zipFile);
  std::string bundleDir;
  if (!descriptor.getBundleSubDir(baseDir, bundleDir)) {
    message = "Could not get bundle sub dir";
    TLOG_TRACE << message;
    return false;
  }
  if (!CommonEnvironment::ensureDirExists(bundleDir)) {
    message = "Ensure dir exists failed: " + bundleDir;
    TLOG_TRACE << message;
    return false;
  }

  if (!localFile.empty()) {
    if (isRegularFile(localFile)) {
      return unpackLocal(localFile, zipFile, localTime, bundleDir, error, message) &&
             useInstalledOrStored(descriptor, baseDir, url, zipFile, bundleDir, error, message, updated);
    }
    TLOG_WARN << "Local File not found " << LogUtil::quoted(localFile);
    if (!descriptor.createDownloadUrlNoOverride(url)) {
      message = "Could not create download url " + url;
      TLOG_ERROR << message;
      return false;
    }
    TLOG_INFO << "Trying default html device driver from " << MagicParameters::maskedUrl(url);
  }
  const int64_t bodyBytes = dynamic_cast<const HtmlDeviceDriverDescriptor*>(&descriptor) != nullptr
                                ? transport_.driverLookupBytes
                                : transport_.bundleDownloadBytes;
  switch (download(url, bodyBytes, zipFile, localTime, bundleDir, error, message)) {
    case Download::kFailed:
      return false;
    case Download::kUnpacked:
      updated = true;
      break;
    case Download::kNotUnpacked:
      break;
  }
  return useInstalledOrStored(descriptor, baseDir, url, zipFile, bundleDir, error, message, updated);
}

bool GuiRepRetrieverImpl::unpackLocal(const std::string& localFile, const std::string& zipFile, int64_t localTime,
                                      const std::string& bundleDir, int& error, std::string& message) {
  // The local bundle is not copied: a stored download stays the source until the local one is newer.
  const std::string source = localTime == 0 || getModificationTime(localFile) > localTime ? localFile : zipFile;
  if (unzipHtmlDd(source, bundleDir, error, message)) return true;
  TLOG_TRACE << "Could not unzip " << source << " to " << bundleDir;
  return false;
}

GuiRepRetrieverImpl::Download GuiRepRetrieverImpl::download(const std::string& url, int64_t bodyBytes,
                                                            const std::string& zipFile, int64_t localTime,
                                                            const std::string& bundleDir, int& error,
                                                            std::string& message) {
  const std::string tmpFile = zipFile + ".tmp";
  boost::system::error_code ec;
  fs::remove(tmpFile, ec);
  auto sink = std::make_shared<std::ofstream>(tmpFile, std::ios::binary | std::ios::trunc);
  if (!*sink) {
    message = "Could not open " + tmpFile + " for writing";
    TLOG_ERROR << message;
    return Download::kFailed;
  }
  TLOG_TRACE << "Retrieving HTML dd " << MagicParameters::maskedUrl(url) << " to " << tmpFile << ", localModifiedTime=" << localTime;
  HttpRequest request;
  request.url = url;
  request.method = "GET";
  request.sink = sink;
  transport_.bound(request, bodyBytes);
  const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request, transport_);
  sink->close();
  const bool written = static_cast<bool>(*sink);
  sink.reset();

  if (!response || response->status != 200 || !written) {
    TLOG_TRACE << "Download failed or local file uptodate, removing temporary file " << tmpFile;
    fs::remove(tmpFile, ec);
    if (!ec) return Download::kNotUnpacked;
    message = "An error occurred when deleting " + tmpFile + ": " + ec.message();
    TLOG_ERROR << message;
    return Download::kFailed;
  }
  fs::remove(zipFile, ec);
  if (!ec) fs::rename(tmpFile, zipFile, ec);
  if (ec) {
    message = "An error occurred when renaming " + tmpFile + " to " + zipFile + ": " + ec.message();
    TLOG_ERROR << message;
    boost::system::error_code ignored;
    fs::remove(tmpFile, ignored);
    return Download::kFailed;
  }
  if (response->remoteFileTime && *response->remoteFileTime >= 0) {
    const int64_t remoteTime = *response->remoteFileTime;
    if (setModificationTime(zipFile, remoteTime)) {
      TLOG_TRACE << "Update html dd timestamp to " << remoteTime << ", local file was " << (remoteTime - localTime)
                 << " seconds older";
    }
  }
  bool unpacked = false;
  if (!unzipHtmlDd(zipFile, bundleDir, error, message, unpacked)) {
    // Removed, so that the next attempt downloads again.
    fs::remove(zipFile, ec);
    TLOG_TRACE << "Could not unzip (downloaded) " << zipFile << " to " << bundleDir;
    return Download::kFailed;
  }
  return unpacked ? Download::kUnpacked : Download::kNotUnpacked;
}

bool GuiRepRetrieverImpl::useInstalledOrStored(const BundleDescriptor& descriptor, const std::string& baseDir,
                                               const std::string& url, const std::string& zipFile,
                                               const std::string& bundleDir, int& error, std::string& message,
                                               bool& updated) {
  if (descriptor.isInstalled(baseDir)) return true;
  if (!isRegularFile(zipFile)) {
    error = Event::GUIREP_DOWNLOAD_FAIL;
    message = url;
    TLOG_ERROR << "Retrieval of GUI repository from " << MagicParameters::maskedUrl(url) << " failed (no " << zipFile << ") ec=" << error;
    return false;
  }
  TLOG_TRACE << "No bundle downloaded and nothing installed, installing locally available bundle";
  // The folder is not what the checksum record describes (a file of it went): unpack whatever
  // the record says.
  boost::system::error_code ec;
  fs::remove(checksumRecord(zipFile, bundleDir), ec);
  bool unpacked = false;
  if (!unzipHtmlDd(zipFile, bundleDir, error, message, unpacked)) return false;
  updated = unpacked;
  return true;
}

bool GuiRepRetrieverImpl::unzipHtmlDd(const std::string& zipFile, const std::string& bundleDir, int& error,
                                      std::string& message) {
  bool unpacked = false;
  return unzipHtmlDd(zipFile, bundleDir, error, message, unpacked);
}

bool GuiRepRetrieverImpl::unzipHtmlDd(const std::string& zipFile, const std::string& bundleDir, int& error,
                                      std::string& message, bool& unpacked) {
  unpacked = false;
  const std::string record = checksumRecord(zipFile, bundleDir);
  std::string recorded;
  std::string md5;
  const bool haveMd5 = md5OfFile(zipFile, md5);
  if (haveMd5 && readChecksumFile(record, recorded) && recorded == md5) {
    TLOG_TRACE << "Bundle zip file " << zipFile << " is not different than already installed bundle (md5=" << md5
               << ")";
    return true;
  }
  boost::system::error_code ec;
  const uintmax_t size = fs::file_size(zipFile, ec);
  if (ec) {
    TLOG_INFO << "exception while trying to get filesize of " << zipFile << " Maybe the file is a folder?";
  } else {
    TLOG_INFO << "Unzipping GUI bundle " << zipFile << " of size " << size << " into " << bundleDir;
  }
  error = Event::GUIREP_INSTALL_FAILED;
  const std::string prefix = "Could not unpack bundle file " + zipFile + " into directory " + bundleDir + ": ";
  if (!fs::exists(bundleDir, ec)) {
    fs::create_directories(bundleDir, ec);
    if (ec) {
      TLOG_WARN << "Could not create " << bundleDir << ": " << ec.message();
      message = prefix + "Creating directories " + bundleDir + " failed.";
      return false;
    }
  }
  if (!isRegularFile(zipFile)) {
    message = prefix + "bundle file " + zipFile + " does not exist";
    TLOG_ERROR << message;
    return false;
  }
  if (!fs::is_directory(bundleDir, ec)) {
    message = prefix + "directory " + bundleDir + " does not exist";
    TLOG_ERROR << message;
    return false;
  }
  // Unpacked beside the folder and swapped in whole: a failed archive leaves nothing behind, and
  // a page rendered meanwhile reads the old bundle or the new one, never a mix.
  std::string staging;
  if (!makeStagingFolder(bundleDir, staging)) {
    message = prefix + "could not make a folder beside " + bundleDir;
    return false;
  }
  const auto fail = [&](const std::string& why) {
    message = prefix + why;
    TLOG_ERROR << message;
    boost::system::error_code ignored;
    fs::remove_all(staging, ignored);
    return false;
  };
  if (!unzip(zipFile, staging)) return fail("please close all applications using this directory and try again");
  // What the old folder holds beyond the bundle (the stored download, the checksum records, files
  // of an earlier bundle) stays, as an unpacking over it would leave it.
  std::string why;
  if (!carryOver(bundleDir, staging, why)) return fail("could not keep the files of " + bundleDir + ": " + why);
  // A record that cannot be written only costs an unpacking next time. The one carried over is a
  // link into the old folder: it is replaced, not written through.
  if (haveMd5 || md5OfFile(zipFile, md5)) {
    const std::string newRecord = checksumRecord(zipFile, staging);
    fs::remove(newRecord, ec);
    (void)writeChecksumFile(newRecord, md5);
  }
  if (!replaceFolder(staging, bundleDir, why)) return fail("could not replace " + bundleDir + ": " + why);
  unpacked = true;
  return true;
}

}  // namespace trelk

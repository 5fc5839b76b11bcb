#include "app/client/impl/utrelk/html_device_driver_descriptor.h"

#include <sstream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"
#include "util/version.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

namespace {

constexpr const char* kBundlesDir = "/html_dd";
constexpr const char* kTrelkDir = "/trelk";
constexpr const char* kStaticDir = "/static";
constexpr const char* kFirmwareDir = "/firmware";
constexpr const char* kBundleFile = "/html_device_driver.zip";
constexpr const char* kModelFile = "utrelk_queries.xml";
constexpr const char* kManifestFile = "manifest.json";
constexpr const char* kFilePrefix = "file://";
// A device may point its driver elsewhere on the web, never at a local file.
constexpr const char* kDeviceOverrideSchemes[] = {"http", "https"};
// The version's build part ("4.3.0+24671") travels as written.
constexpr const char* kKeptInQuery = "+";

bool isAcceptedOverride(const std::string& url) {
  const std::string::size_type colon = url.find(':');
  if (colon == std::string::npos) return false;
  const std::string scheme = url.substr(0, colon);
  for (const char* accepted : kDeviceOverrideSchemes) {
    if (scheme == accepted) return true;
  }
  return false;
}

// A path's status, any failure to read it counting as absent.
boost::filesystem::file_status statusOf(const std::string& path) {
  boost::system::error_code ec;
  boost::filesystem::file_status status = boost::filesystem::status(path, ec);
  return ec ? boost::filesystem::file_status(boost::filesystem::file_not_found) : status;
}

}  // namespace

HtmlDeviceDriverDescriptorPtr HtmlDeviceDriverDescriptor::createForUrl(
    const std::string& deviceUrl, const std::string& hwVersion) {
  return createForUrlWithOverride(deviceUrl, hwVersion, "");
}

HtmlDeviceDriverDescriptorPtr HtmlDeviceDriverDescriptor::createForUrlWithOverride(
    const std::string& deviceUrl, const std::string& hwVersion, const std::string& override) {
  CommonEnvironment* environment = Environment::accessInstance(false);
  return std::make_shared<HtmlDeviceDriverDescriptor>(deviceUrl, environment->getLanguageSetting(),
                                                      environment->getUserAgent(), hwVersion,
                                                      override);
}

HtmlDeviceDriverDescriptor::HtmlDeviceDriverDescriptor(const std::string& deviceUrl,
                                                       const std::string& language,
                                                       const std::string& userAgent,
                                                       const std::string& hwVersion,
                                                       const std::string& override)
    : deviceUrl_(deviceUrl),
      language_(language),
      userAgent_(userAgent),
      hwVersion_(hwVersion),
      htmlddUrlOverride_(override) {
  removeInvalidOverride();
  if (htmlddUrlOverride_.empty()) {
    TLOG_TRACE << "Created html dd descriptor (" << static_cast<const void*>(this)
               << ") with no override";
  } else {
    TLOG_TRACE << "Created html dd descriptor (" << static_cast<const void*>(this)
               << ") with override '" << LogUtil::quoted(htmlddUrlOverride_) << "'";
  }
}

HtmlDeviceDriverDescriptor::~HtmlDeviceDriverDescriptor() = default;

void HtmlDeviceDriverDescriptor::removeInvalidOverride() {
  if (htmlddUrlOverride_.empty() || isAcceptedOverride(htmlddUrlOverride_)) return;
  TLOG_TRACE << "Ignoring invalid override URL '" << LogUtil::quoted(htmlddUrlOverride_)
             << "' received from device";
  htmlddUrlOverride_.clear();
}

bool HtmlDeviceDriverDescriptor::getDownloadHost(std::string& host) const {
  return HttpUtils::extractHostFromUrl(deviceUrl(), host);
}

std::string HtmlDeviceDriverDescriptor::createDefaultBase(const std::string& host) {
  return "http://" + host + kBundlesDir;
}

std::string HtmlDeviceDriverDescriptor::createHttpUrl(const std::string& base) const {
  std::ostringstream version;
  version << Version();
  return base + "?lang=" + HttpUtils::urlencode(language_, kKeptInQuery) +
         "&userAgent=" + HttpUtils::urlencode(userAgent_, kKeptInQuery) +
         "&clientVersion=" + HttpUtils::urlencode(version.str(), kKeptInQuery) +
         "&hwVersion=" + HttpUtils::urlencode(hwVersion_, kKeptInQuery);
}

bool HtmlDeviceDriverDescriptor::createDownloadUrl(std::string& url) const {
  std::string base;
  if (hasOverride()) {
    if (hasFileOverride()) {
      url = htmlddUrlOverride_;
      TLOG(LogMask::USER1) << "HtmlDDD " << static_cast<const void*>(this)
                           << " created download url based on file override: '"
                           << LogUtil::quoted(url) << "'";
      return true;
    }
    base = htmlddUrlOverride_;
    TLOG(LogMask::USER1) << "HtmlDDD " << static_cast<const void*>(this)
                         << " created url (base part) based on device override: '"
                         << LogUtil::quoted(base) << "'";
  } else {
    std::string host;
    if (!HttpUtils::extractHostFromUrl(deviceUrl_, host)) return false;
    base = createDefaultBase(host);
  }
  url = createHttpUrl(base);
  TLOG(LogMask::USER1) << "HtmlDDD " << static_cast<const void*>(this) << " created download url: '"
                       << LogUtil::quoted(url) << "'";
  return true;
}

bool HtmlDeviceDriverDescriptor::createDownloadUrlNoOverride(std::string& url) const {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(deviceUrl_, host)) return false;
  url = createHttpUrl(createDefaultBase(host));
  TLOG(LogMask::USER1) << "Created download url based on host only (no override): '"
                       << LogUtil::quoted(url) << "'";
  return true;
}

bool HtmlDeviceDriverDescriptor::getBundleSubDir(const std::string& baseDir,
                                                 std::string& dir) const {
  const std::string forced = Configuration::instance->forceGuiRepHost(false);
  std::string host;
  if (forced != Configuration::instance->forceGuiRepHost(true)) {
    TLOG_INFO << "Forcing download host to " << LogUtil::quoted(forced);
    host = forced;
  } else if (!getDownloadHost(host)) {
    TLOG_ERROR << "Malformed URL: " << LogUtil::quoted(deviceUrl());
    return false;
  }
  // The host becomes a folder name: "..", "a/b" and the like would leave html_dd.
  if (!isSafeBundleName(host)) {
    TLOG_ERROR << "Malformed URL: " << LogUtil::quoted(deviceUrl()) << " (bundle host '"
               << LogUtil::quoted(host) << "' is no plain name)";
    return false;
  }
  dir = baseDir + kBundlesDir + "/" + host;
  return true;
}

bool HtmlDeviceDriverDescriptor::bundlePath(const std::string& baseDir, const char* suffix,
                                            std::string& out) const {
  std::string dir;
  if (!getBundleSubDir(baseDir, dir)) return false;
  out = dir + suffix;
  return true;
}

bool HtmlDeviceDriverDescriptor::getBundleFilename(const std::string& baseDir,
                                                   std::string& file) const {
  return bundlePath(baseDir, kBundleFile, file);
}

bool HtmlDeviceDriverDescriptor::getTrelkSubDirName(const std::string& baseDir,
                                                    std::string& dir) const {
  return bundlePath(baseDir, kTrelkDir, dir);
}

bool HtmlDeviceDriverDescriptor::getStaticSubDirName(const std::string& baseDir,
                                                     std::string& dir) const {
  return bundlePath(baseDir, kStaticDir, dir);
}

bool HtmlDeviceDriverDescriptor::getFirmwareSubDirName(const std::string& baseDir,
                                                       std::string& dir) const {
  return bundlePath(baseDir, kFirmwareDir, dir);
}

bool HtmlDeviceDriverDescriptor::getModelFileName(const std::string& baseDir,
                                                  std::string& file) const {
  std::string dir;
  if (!getTrelkSubDirName(baseDir, dir)) return false;
  file = dir + "/" + kModelFile;
  return true;
}

bool HtmlDeviceDriverDescriptor::getManifestFileName(const std::string& baseDir, std::string& file,
                                                     int& error) const {
  std::string dir;
  if (!getBundleSubDir(baseDir, dir)) {
    error = Event::GUIREP_BAD_STRUCTURE;
    return false;
  }
  file = dir + "/" + kManifestFile;
  return true;
}

bool HtmlDeviceDriverDescriptor::isInstalled(const std::string& baseDir) const {
  std::string trelkDir;
  std::string model;
  if (!getTrelkSubDirName(baseDir, trelkDir) || !getModelFileName(baseDir, model)) return false;
  return boost::filesystem::is_directory(statusOf(trelkDir)) &&
         boost::filesystem::exists(statusOf(model));
}

bool HtmlDeviceDriverDescriptor::hasOverride() const { return !htmlddUrlOverride_.empty(); }

bool HtmlDeviceDriverDescriptor::hasFileOverride() const {
  return htmlddUrlOverride_.rfind(kFilePrefix, 0) == 0;
}

void HtmlDeviceDriverDescriptor::setOverride(const std::string& url) { htmlddUrlOverride_ = url; }

bool HtmlDeviceDriverDescriptor::shouldInstall() const { return true; }

void HtmlDeviceDriverDescriptor::markAsInstalled() {}

bool HtmlDeviceDriverDescriptor::userConfiguredSkip() const {
  return Configuration::instance->deviceDriverInstallation(false) == "never";
}

std::string HtmlDeviceDriverDescriptor::deviceUrl() const { return deviceUrl_; }
std::string HtmlDeviceDriverDescriptor::language() const { return language_; }
std::string HtmlDeviceDriverDescriptor::userAgent() const { return userAgent_; }
std::string HtmlDeviceDriverDescriptor::htmlddUrlOverride() const { return htmlddUrlOverride_; }

bool HtmlDeviceDriverDescriptor::changed(const HtmlDeviceDriverDescriptor& other) const {
  return other.hwVersion_ != hwVersion_ || other.htmlddUrlOverride_ != htmlddUrlOverride_;
}

}  // namespace trelk

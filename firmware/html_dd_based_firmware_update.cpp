#include "firmware/html_dd_based_firmware_update.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

namespace {
const char kVersionFile[] = "/version.txt";
const char kFirmwareFile[] = "/firmware.bin";
const char kBlanks[] = " \t\r\n";
}  // namespace

bool HtmlDdBasedFirmwareUpdate::firmwareSubdir(std::string& dir) const {
  std::string dataDir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(
          dataDir, Configuration::instance->dataDir(false)))
    return false;
  auto descriptor =
      HtmlDeviceDriverDescriptor::createForUrl(std::string(kPlaceholderScheme) + host_, "");
  return descriptor->getFirmwareSubDirName(dataDir, dir);
}

bool HtmlDdBasedFirmwareUpdate::versionFilename(std::string& path) const {
  std::string dir;
  if (!firmwareSubdir(dir)) return false;
  path = dir + kVersionFile;
  return true;
}

bool HtmlDdBasedFirmwareUpdate::firmwareFilename(std::string& path) const {
  std::string dir;
  if (!firmwareSubdir(dir)) return false;
  path = dir + kFirmwareFile;
  return true;
}

bool HtmlDdBasedFirmwareUpdate::version(std::string& v) {
  if (versionRead_) {
    v = cachedVersion_;
    return true;
  }
  std::string versionPath;
  std::string firmwarePath;
  if (!versionFilename(versionPath) || !firmwareFilename(firmwarePath)) return false;
  boost::system::error_code ec;
  if (!boost::filesystem::exists(versionPath, ec) || !boost::filesystem::exists(firmwarePath, ec)) {
    v = cachedVersion_;
    return false;
  }
  std::ifstream in(versionPath, std::ios::binary);
  if (!in) {
    v = cachedVersion_;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cachedVersion_ = strip(text, kBlanks);
  versionRead_ = true;
  TLOG_TRACE << "Got firmware version in html dd: " << cachedVersion_;
  v = cachedVersion_;
  return true;
}

void HtmlDdBasedFirmwareUpdate::resizeVersionTupple(std::vector<std::string>& parts, size_t n) {
  while (parts.size() < n) parts.push_back("0");
}

int HtmlDdBasedFirmwareUpdate::versionCmp(const std::string& a, const std::string& b) {
  std::vector<std::string> left;
  std::vector<std::string> right;
  tokenize(a, ".", left);
  tokenize(b, ".", right);
  const size_t n = std::max(left.size(), right.size());
  resizeVersionTupple(left, n);
  resizeVersionTupple(right, n);
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = boost::lexical_cast<int32_t>(left[i]);
    const int32_t y = boost::lexical_cast<int32_t>(right[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool HtmlDdBasedFirmwareUpdate::shouldInstall(const std::string& currentVersion) {
  std::string v;
  try {
    if (version(v) && versionCmp(v, currentVersion) > 0) {
      TLOG_INFO << "New firmware " << v << " available (newer than " << currentVersion << ")";
      return true;
    }
  } catch (const boost::bad_lexical_cast&) {
    TLOG_WARN << "Could not compare html dd firmware version '" << v
              << "' with installed verrsion '" << currentVersion << "'";
    return false;
  }
  TLOG_TRACE << "Available firmware " << v << " is not newer than current version "
             << currentVersion;
  return false;
}

}  // namespace trelk

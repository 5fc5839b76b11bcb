#include "app/client/impl/guirep/plugin_skin_descriptor.h"

#include <boost/filesystem.hpp>

#include "base/log.h"
#include "util/http_utils.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

namespace {
const char kFileScheme[] = "file://";
}

PluginSkinDescriptor::PluginSkinDescriptor(const std::string& skinName, const std::string& downloadUrl)
    : skinName_(skinName), downloadUrl_(downloadUrl) {}

PluginSkinDescriptor::~PluginSkinDescriptor() = default;

bool PluginSkinDescriptor::getDownloadHost(std::string& host) const {
  return HttpUtils::extractHostFromUrl(downloadUrl_, host);
}

bool PluginSkinDescriptor::createDownloadUrl(std::string& url) const {
  url = downloadUrl_;
  return true;
}

bool PluginSkinDescriptor::createDownloadUrlNoOverride(std::string& url) const { return createDownloadUrl(url); }

bool PluginSkinDescriptor::getBundleSubDir(const std::string& baseDir, std::string& dir) const {
  // The skin name comes from a URL's scheme: it must not lead out of the skins folder.
  if (!isSafeBundleName(skinName_)) {
    TLOG_WARN << "Skin name " << LogUtil::quoted(skinName_) << " is no plain folder name";
    return false;
  }
  dir = baseDir + "/skins/" + skinName_;
  return true;
}

bool PluginSkinDescriptor::getBundleFilename(const std::string& baseDir, std::string& file) const {
  std::string dir;
  if (!getBundleSubDir(baseDir, dir)) return false;
  file = dir + "/skin.zip";
  return true;
}

bool PluginSkinDescriptor::isInstalled(const std::string& baseDir) const {
  std::string dir;
  bool installed = false;
  std::string path;
  if (getBundleSubDir(baseDir, dir)) {
    path = dir + "/templates/version.tpt";
    boost::system::error_code ec;
    installed = boost::filesystem::exists(path, ec);
  }
  TLOG(LogMask::USER3) << "PluginSkinDescriptor::isInstalled(" << path << ") returns " << (installed ? 1 : 0);
  return installed;
}

bool PluginSkinDescriptor::hasOverride() const { return downloadUrl_.compare(0, sizeof kFileScheme - 1, kFileScheme) == 0; }

void PluginSkinDescriptor::setOverride(const std::string& url) { downloadUrl_ = url; }

bool PluginSkinDescriptor::shouldInstall() const { return !installed_; }

void PluginSkinDescriptor::markAsInstalled() { installed_ = true; }

}  // namespace trelk

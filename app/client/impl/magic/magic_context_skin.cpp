// The skin and file half of the request context: finding skin files, reading templates,
// rendering pages and answering with a file and its mime type.
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "app/client/impl/guirep/bundle_install_history.h"
#include "app/client/impl/guirep/gui_rep_installer.h"
#include "app/client/impl/guirep/plugin_skin_descriptor.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/mime_types.h"
#include "app/client/impl/utrelk/bundle_descriptor.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/data_chunk.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace fs = boost::filesystem;

namespace trelk {

namespace {

bool userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false));
}

bool entryExists(const std::string& path) {
  boost::system::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// Whether the skin file is there. An installed skin is read at once: a new bundle replaces the
// folder whole, so no install (nor its download) holds a request up. A file not there yet is asked
// again while no install of the skin's bundle runs: a request that comes during the first install
// waits for it.
bool skinFileReady(const std::string& skin, const std::string& relative, std::string& qualified) {
  if (MagicContextImpl::qualifySkinFileName(skin, relative, qualified, nullptr) && entryExists(qualified)) return true;
  const std::shared_ptr<std::mutex> installing =
      BundleInstallHistory::accessInstance(false)->bundleLock(PluginSkinDescriptor(skin, ""));
  std::unique_lock<std::mutex> idle;
  if (installing) idle = std::unique_lock<std::mutex>(*installing);
  return MagicContextImpl::qualifySkinFileName(skin, relative, qualified, nullptr) && entryExists(qualified);
}

}  // namespace

bool MagicContextImpl::qualifySkinFileName(const std::string& skin, const std::string& relative, std::string& path,
                                           std::string* skinDir) {
  std::string data;
  if (!userDataDir(data)) return false;
  const std::string dir = data + "/skins/" + skin;
  path = dir + "/" + relative;
  if (skinDir) *skinDir = dir;
  return true;
}

std::string MagicContextImpl::skinName() {
  std::string url;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    url = url_;
  }
  std::string prefix;
  // The scheme names a folder: one that could leave the skins folder counts as none.
  if (HttpUtils::extractPrefixFromUrl(url, prefix) && isSafeBundleName(prefix)) return prefix;
  TLOG_WARN << "Could not extract prefix from url " << MagicParameters::maskedUrl(url) << ", using default";
  return Configuration::instance->urlScheme(false);
}

bool MagicContextImpl::isSkinInstalled(const std::string& skin) {
  std::string path;
  const bool installed = qualifySkinFileName(skin, "templates/version.tpt", path, nullptr) && entryExists(path);
  TLOG(LogMask::USER3) << "isSkinInstalled for " << skin << " returns " << (installed ? 1 : 0);
  return installed;
}

bool MagicContextImpl::qualifyAndCheckSkinFile(const std::string& skin, const std::string& relative,
                                               std::string& qualified) {
  return qualifySkinFileName(skin, relative, qualified, nullptr) && entryExists(qualified);
}

bool MagicContextImpl::prepareSkinFile(const std::string& skin, const std::string& relative, std::string& qualified) {
  TLOG(LogMask::USER3) << "prepareSkinFile: customPrefix=" << skin << ", fileName=" << relative
                       << ", qualifiedSkinFileName=" << qualified;
  if (skinFileReady(skin, relative, qualified)) return true;
  bool found = false;
  if (isSkinInstalled(skin)) {
    TLOG_DEBUG << "skin installed but does not provide requested file - try default";
    found = ensureSkinContentFileExists(kDefaultSkin, relative, qualified);
  } else {
    TLOG_DEBUG << "custom skin not installed - install or use default";
    found = ensureSkinContentFileExists(skin, relative, qualified) ||
            (skin != kDefaultSkin && ensureSkinContentFileExists(kDefaultSkin, relative, qualified));
  }
  if (!found) qualified.clear();
  return found;
}

bool MagicContextImpl::ensureSkinContentFileExists(const std::string& skin, const std::string& relative,
                                                   std::string& qualified) {
  if (skinFileReady(skin, relative, qualified)) {
    TLOG_TRACE << "Skin bundle already installed for file " << relative;
    return true;
  }
  TLOG_DEBUG << "ensureSkinContentFileExists, qualifiedSkinFilename failed";
  return installPluginBundle(skin) && qualifyAndCheckSkinFile(skin, relative, qualified);
}

bool MagicContextImpl::installPluginBundle(const std::string& skin) {
  std::string bundle;
  if (!findBundle(skin, bundle)) {
    TLOG_TRACE << "installPluginBundle - could not find bundle";
    return false;
  }
  TLOG_TRACE << "Found bundle at " << bundle;
  TLOG_DEBUG << "installPluginBundle - found bundle at " << bundle;
  std::string data;
  int error = 0;
  std::string message;
  bool updated = false;
  if (!userDataDir(data) ||
      !GuiRepInstaller().install(data, std::make_shared<PluginSkinDescriptor>(skin, "file://" + bundle), error,
                                 message, updated, false)) {
    TLOG_ERROR << "Could not install skin bundle";
    return false;
  }
  return true;
}

bool MagicContextImpl::getSourceSkinPath(const std::string& skin, std::string& path) {
  std::string dir;
  if (!getSkinBundleSourceDir(skin, dir)) {
    TLOG_DEBUG << "getSkinBundleSourceDir failed";
    return false;
  }
  path = dir + "/skin.zip";
  return true;
}

bool MagicContextImpl::findBundle(const std::string& skin, std::string& path) {
  if (!getSourceSkinPath(skin, path)) return false;
  if (entryExists(path)) return true;
  TLOG_TRACE << "findBundle could not find bundle at " << path;
  return false;
}

bool MagicContextImpl::getSkinBundleSourceDir(const std::string& skin, std::string& dir) {
  const std::string override = Configuration::instance->skinBundleDirOverride(false);
  if (override != Configuration::instance->skinBundleDirOverride(true)) {
    dir = override;
    return true;
  }
  std::string resources;
  if (!Environment::accessInstance(false)->getResourceDir(resources, "skins/trelk/skin.zip")) {
    TLOG(LogMask::USER3) << "could not get static res dir";
    return false;
  }
  TLOG(LogMask::USER3) << "got static res dir: " << resources;
  dir = resources + "/" + Configuration::instance->skinsDir(false) + "/" + skin;
  TLOG(LogMask::USER3) << "got skin bundle dir: " << dir;
  return true;
}

bool MagicContextImpl::getSpecificTargetSkinDir(const std::string& skin, std::string& dir) {
  std::string data;
  // The URL is never fetched: only the folder is asked for.
  return userDataDir(data) && PluginSkinDescriptor(skin, "http://localhost/skin.zip").getBundleSubDir(data, dir);
}

bool MagicContextImpl::getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl) {
  std::string skin;
  if (!HttpUtils::extractPrefixFromUrl(url, skin) || !isSafeBundleName(skin)) return false;
  std::string dir;
  if (!getSkinBundleSourceDir(skin, dir)) return false;
  const std::string path = dir + "/default_html_dd.zip";
  if (!entryExists(path)) {
    TLOG(LogMask::USER2) << "No such default html bundle " << path;
    return false;
  }
  TLOG_TRACE << "Default html dd bundle exists at " << path;
  fileUrl = "file://" + path;
  return true;
}

bool MagicContextImpl::prepareSkinFile(const std::string& skin, const std::string& relative) {
  std::string qualified;
  return prepareSkinFile(skin, relative, qualified);
}

bool MagicContextImpl::findSkinRoot(const std::string& skin, const std::string& relative, std::string& skinDir) {
  std::string path;
  std::string dir;
  if (qualifySkinFileName(skin, relative, path, &dir) && entryExists(path)) {
    skinDir = dir;
    return true;
  }
  if (qualifySkinFileName(kDefaultSkin, relative, path, &dir) && entryExists(path)) {
    skinDir = dir;
    return true;
  }
  return false;
}

bool MagicContextImpl::readTemplateFile(const std::string& name, std::string& out) {
  std::string path;
  if (!prepareSkinFile(skinName(), "templates/" + name, path)) return false;
  std::ifstream in(path, std::ios::binary);
  std::string content;
  if (in) content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    TLOG_ERROR << "Error reading " << path;
    return false;
  }
  out = strip(content, " \t\r\n");
  TLOG_TRACE << "Read file " << path << " of size " << content.size();
  return true;
}

bool MagicContextImpl::getBasestation(std::string& host) { return readTemplateFile("basestation.txt", host); }

void MagicContextImpl::renderPluginTemplate(const std::string& name) {
  const std::string skin = skinName();
  std::string path;
  if (!prepareSkinFile(skin, "templates/" + name, path)) {
    std::string bundle;
    if (!isSkinInstalled(kDefaultSkin) && !findBundle(kDefaultSkin, bundle)) {
      TLOG_ERROR << "No skin: none is installed in the user data directory and no bundle of the "
                    "default skin is "
                    "found (share/trelk/skins/trelk/skin.zip beside the program or in the "
                    "installed prefix, or the "
                    "skinBundleDirOverride setting)";
      skinMissing_ = true;
    } else {
      TLOG_WARN << "Could not install skin - see log above for details";
    }
    setMimeType("text/html");
  }
  std::string skinDir;
  std::string ignored;
  std::string includeDir;
  if (qualifySkinFileName(skin, "", ignored, &skinDir)) includeDir = skinDir + "/templates";
  MagicDocument document(*outer_, path, includeDir);
  document.render();
}

bool MagicContextImpl::readPluginImageFileToContext(const std::string& name) {
  // The name comes from a request: no file outside the skin's images is probed or installed for.
  if (!MagicContext::isValidUserPath(name)) {
    TLOG_ERROR << "Invalid image name " << LogUtil::quoted(name);
    return false;
  }
  const std::string skin = skinName();
  const std::string relative = "images/" + name;
  std::string root;
  if (!prepareSkinFile(skin, relative)) {
    TLOG_WARN << "Cannot read file from skin bundle " << relative
              << " - either an invalid file was specified or bundle could not be installed, see log above for details";
    // Missing in both skins: the default skin's folder answers with the file-not-found page.
    std::string ignored;
    if (!qualifySkinFileName(kDefaultSkin, "", ignored, &root)) return false;
  } else if (!findSkinRoot(skin, relative, root)) {
    return false;
  }
  return readMimeObjectToContext(root, relative);
}

bool MagicContextImpl::readMimeObjectToContext(const std::string& sourceDir, const std::string& relativePath) {
  if (sourceDir.empty()) {
    TLOG_ERROR << "Cannot send mime object to browser, invalid path to source: " << sourceDir;
    return false;
  }
  if (!MagicContext::isValidUserPath(relativePath)) {
    TLOG_ERROR << "Cannot send mime object to browser, invalid path to source: '" << LogUtil::quoted(relativePath)
               << "'";
    return false;
  }
  const std::string path = sourceDir + "/" + relativePath;
  boost::system::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::exists(status)) {
    TLOG_ERROR << "File not found: " << path;
    handleError(Event::FILE_NOT_FOUND, getUrl(), "", "");
    return true;
  }
  if (fs::is_directory(status)) {
    TLOG_WARN << "Not an image file: " << path;
    return false;
  }
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    TLOG_WARN << "Could not get file size on file " << path << ": " << ec.message();
    return false;
  }
  if (size == 0) {
    TLOG_WARN << "Empty file: " << path;
    return false;
  }
  const std::string ext = fs::path(relativePath).extension().string();
  if (ext.size() < 2 || ext[0] != '.') {
    TLOG_ERROR << "Could not read file extension from " << relativePath;
    return false;
  }
  std::string mimeType;
  if (!MimeTypes::accessInstance(false)->getMimeType(mimeType, ext.substr(1))) {
    const std::string message = "Object of unsupported mime type requested: " + relativePath;
    TLOG_ERROR << message;
    handleError(Event::UNSUPPORTED_OBJECT_TYPE, message, "", "");
    return true;
  }
  TLOG_TRACE << "Got mimetype for " << ext << ": " << mimeType;

  std::ifstream in(path, std::ios::binary);
  auto chunk = boost::make_shared<DataChunk>(static_cast<size_t>(size));
  bool ok = false;
  if (in && in.read(chunk->getBuffer(), static_cast<std::streamsize>(size)) &&
      static_cast<uintmax_t>(in.gcount()) == size) {
    (void)chunk->incrementOffset(static_cast<size_t>(size));
    chunk->commit();
    chunk->setLast(true);
    ok = true;
    TLOG_TRACE << "Successfully read file " << path << ", mimetype " << mimeType << ", size " << size;
  } else {
    TLOG_ERROR << "Error reading content of file " << path;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (ok) {
    chunk_ = chunk;
    mimeType_ = mimeType;
  }
  mimeTypeSet_ = ok;
  return ok;
}

}  // namespace trelk

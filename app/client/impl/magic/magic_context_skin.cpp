// The skin and file half of the request context: finding skin files, reading templates,
// rendering pages and answering with a file and its mime type.
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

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
  if (qualifyAndCheckSkinFile(skin, relative, qualified)) return true;
  if (skin != kDefaultSkin) {
    if (isSkinInstalled(skin)) {
      TLOG_DEBUG << "skin installed but does not provide requested file - try default";
    } else {
      TLOG_DEBUG << "custom skin not installed - install or use default";
    }
    if (qualifyAndCheckSkinFile(kDefaultSkin, relative, qualified)) return true;
  }
  TLOG_WARN << "Skin file " << relative << " is in neither skin " << skin << " nor " << kDefaultSkin;
  qualified.clear();
  return false;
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
    TLOG_WARN << "Could not install skin - see log above for details";
    setMimeType("text/html");
  }
  std::string skinDir;
  std::string ignored;
  std::string includeDir;
  if (qualifySkinFileName(skin, "", ignored, &skinDir)) includeDir = skinDir + "/templates";
  MagicDocument document(*outer_, path, includeDir);
  document.render();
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

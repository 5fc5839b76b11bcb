#include "app/client/impl/magic/utrelk/html_device_driver.h"

#include <memory>
#include <utility>

#include <boost/filesystem.hpp>

#include "app/client/impl/utrelk/query_model_factory.h"
#include "app/client/impl/utrelk/xml_error_handler.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

HtmlDeviceDriver::HtmlDeviceDriver(HtmlDeviceDriverDescriptorPtr descriptor)
    : manifest_(std::make_shared<UTrelkManifest>()), descriptor_(std::move(descriptor)) {
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dataDir_, Configuration::instance->dataDir(false))) {
    dataDir_.clear();
  }
}

bool HtmlDeviceDriver::reload(int& error, std::string& message) {
  std::string file;
  if (descriptor_) (void)descriptor_->getModelFileName(dataDir_, file);
  std::string xml;
  if (file.empty() || !readFile(file, xml)) {
    TLOG_ERROR << "Could not read XML model file: " << file;
    return false;
  }
  FormattedErrorHandler handler;
  QueryModelFactory factory(&handler, xml);
  QueryMapPtr models = factory.findAll(error);
  if (!models) return false;
  queryModels_ = std::move(models);

  std::string manifestFile;
  if (!descriptor_->getManifestFileName(dataDir_, manifestFile, error)) return false;
  manifest_ = std::make_shared<UTrelkManifest>();
  boost::system::error_code ec;
  if (!boost::filesystem::exists(manifestFile, ec)) return true;
  return manifest_->readFromFile(manifestFile, error, message);
}

QueryModelPtr HtmlDeviceDriver::getQueryModelFromUrl(const std::string& url, int& error) const {
  std::string path;
  // A URL without path names no query (the URL parser reads "trelk://h" as path "/").
  if (!HttpUtils::extractPathFromUrl(url, path, false) || path.empty() || path == "/") {
    error = Event::INVALID_URL;
    return QueryModelPtr();
  }
  return getQueryModel(path[0] == '/' ? path.substr(1) : path, error);
}

QueryModelPtr HtmlDeviceDriver::getQueryModel(const std::string& name, int& /*error*/) const {
  if (!queryModels_) return QueryModelPtr();
  const auto found = queryModels_->find(name);
  return found == queryModels_->end() ? QueryModelPtr() : found->second;
}

std::string HtmlDeviceDriver::getStaticDir() const {
  std::string dir;
  if (!descriptor_ || !descriptor_->getStaticSubDirName(dataDir_, dir)) return std::string();
  return dir;
}

}  // namespace trelk

#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"

#include <map>
#include <mutex>
#include <utility>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/utrelk/html_device_driver_descriptor.h"
#include "app/client/impl/utrelk/query_model_factory.h"
#include "app/client/impl/utrelk/xml_error_handler.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {
namespace {

// Static storage: made before the engine's first use, gone at process exit.
std::mutex cacheMutex_;
std::map<std::string, QueryModelPtr> modelCache_;

std::string cacheKey(const std::string& host, const std::string& name) { return host + "/" + name; }

}  // namespace

bool UTrelkRequestHelper::userDataDir(std::string& dir) {
  return Environment::accessInstance(false)->getTrelkUserDataDir(
      dir, Configuration::instance->dataDir(false));
}

HtmlDeviceDriverPtr UTrelkRequestHelper::getHtmlDeviceDriver(
    const std::shared_ptr<SessionInterface>& session, const std::string& url, int& error,
    std::string& message) {
  const std::shared_ptr<HtmlDDManager> manager = session ? session->htmlDDManager() : nullptr;
  if (!manager) {
    TLOG_ERROR << "No HTML device driver manager in the request's session";
    return HtmlDeviceDriverPtr();
  }
  return manager->getHtmlDeviceDriver(url, error, message);
}

HtmlDeviceDriverPtr UTrelkRequestHelper::findDriver(MagicContext& context) {
  int error = Event::INTERNAL_ERROR;
  std::string message;
  HtmlDeviceDriverPtr driver =
      getHtmlDeviceDriver(context.trelkSession(), context.getUrl(), error, message);
  if (!driver) context.handleError(error, message, "", "");
  return driver;
}

bool UTrelkRequestHelper::findQueryModel(MagicContext& context, QueryModelPtr& model) {
  const HtmlDeviceDriverPtr driver = findDriver(context);
  if (!driver) return false;
  int lookup = 0;
  QueryModelPtr found = driver->getQueryModelFromUrl(context.getUrl(), lookup);
  if (!found) {
    context.handleError(lookup != 0 ? lookup : static_cast<int>(Event::QUERY_MODEL_NO_SUCH_REQUEST),
                        "", "", "");
    return false;
  }
  model = std::move(found);
  return true;
}

bool UTrelkRequestHelper::findAllQueryModels(MagicContext& context, QueryMapPtr& models) {
  int error = Event::INTERNAL_ERROR;
  std::string message;
  if (findAllQueryModels(context.getUrl(), models, error, message)) return true;
  context.handleError(error, message, "", "");
  return false;
}

bool UTrelkRequestHelper::findAllQueryModels(const std::string& url, QueryMapPtr& models,
                                             int& error, std::string& message) {
  std::string dataDir;
  if (!userDataDir(dataDir)) {
    error = Event::DATA_DIR_ACCESS_ERROR;
    return false;
  }
  std::string file;
  if (!HtmlDeviceDriverDescriptor::createForUrl(url, "")->getModelFileName(dataDir, file)) {
    error = Event::GUIREP_BAD_STRUCTURE;
    return false;
  }
  std::string xml;
  if (!readFile(file, xml)) {
    TLOG_ERROR << "Could not read XML model file: " << file;
    // The bundle lacks the file it must hold.
    error = Event::GUIREP_BAD_STRUCTURE;
    return false;
  }
  FormattedErrorHandler handler;
  QueryModelFactory factory(&handler, xml);
  QueryMapPtr found = factory.findAll(error);
  if (!found) {
    message = "Model file was " + file + ".";
    return false;
  }
  models = std::move(found);
  return true;
}

QueryModelPtr UTrelkRequestHelper::findCachedQueryModel(const std::string& host,
                                                        const std::string& name) {
  const std::string key = cacheKey(host, name);
  QueryModelPtr model;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const auto found = modelCache_.find(key);
    if (found != modelCache_.end()) model = found->second;
  }
  if (model) {
    TLOG_DEBUG << "Using cached query model for " << key;
  } else {
    TLOG_DEBUG << "No cached query model found for " << key;
  }
  return model;
}

void UTrelkRequestHelper::addQueryModelToCache(const std::string& host, const std::string& name,
                                               QueryModelPtr model) {
  const std::string key = cacheKey(host, name);
  std::lock_guard<std::mutex> lock(cacheMutex_);
  modelCache_[key] = std::move(model);
}

}  // namespace trelk

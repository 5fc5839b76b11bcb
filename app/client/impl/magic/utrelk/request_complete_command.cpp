#include "app/client/impl/magic/utrelk/request_complete_command.h"

#include <map>

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/magic_rendering_helper.h"
#include "app/client/impl/magic/utrelk/request_classifier.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/string_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {
namespace {

const char* const kTemplateExtension = ".tpt";

bool entryExists(const std::string& path) {
  boost::system::error_code ec;
  return boost::filesystem::exists(path, ec);
}

// A template of the driver's static folder rendered with the request's symbols. Its includes are
// looked up beside it.
bool renderStaticTemplate(MagicContext& context, const std::string& directory,
                          const std::string& element) {
  MagicDocument(context, directory + "/" + element, "").render();
  return true;
}

}  // namespace

void RequestCompleteCommand::addMissingTemplateNotice(MagicContext* context,
                                                      const std::string& templatePath) {
  context->params().set("_message",
                        "<i>Note: Template file '" + htmlEscape(templatePath) +
                            "' could not be found - please add this file to HTML Device Driver "
                            "bundle to replace this auto-generated view</i>",
                        false);
}

bool ShowFormCommand::handleUtrelkTaskComplete(MagicContext* context) {
  QueryModelPtr model;
  if (!UTrelkRequestHelper::findQueryModel(*context, model)) return true;
  MagicRenderingHelper helper(context);
  if (!helper.populateCommonSymbols(model)) return false;
  if (!helper.populateInputRowsFromRequest(model)) return false;
  return helper.renderPluginView(kShowFormTemplate);
}

bool ShowTemplateCommand::handleUtrelkTaskComplete(MagicContext* context) {
  const std::string url = context->getUrl();
  {
    // A path that names no query: the static template the classifier found for it.
    const HtmlDeviceDriverPtr driver = UTrelkRequestHelper::findDriver(*context);
    if (!driver) return true;
    int lookup = 0;
    std::string element;
    if (!driver->getQueryModelFromUrl(url, lookup) &&
        HttpUtils::extractPathFromUrl(url, element, true) &&
        RequestClassifier::htmlDDHasStaticFile(driver, element + kTemplateExtension)) {
      TLOG_TRACE << "Showing static template for element '" << element << "'";
      return renderStaticTemplate(*context, driver->getStaticDir(), element + kTemplateExtension);
    }
  }
  QueryModelPtr model;
  if (!UTrelkRequestHelper::findQueryModel(*context, model)) return true;
  MagicRenderingHelper helper(context);
  if (!helper.populateCommonSymbols(model)) return false;
  std::string path;
  if (!MagicRenderingHelper::calcUserTemplatePath(url, model->templateName, path)) return false;
  boost::system::error_code ec;
  if (!boost::filesystem::is_regular_file(path, ec)) {
    (void)helper.populateInputRowsFromRequest(model);
    addMissingTemplateNotice(context, path);
    return helper.renderPluginView(kShowFormTemplate);
  }
  MagicParameters& params = context->params();
  std::map<std::string, std::string> response;
  std::map<std::string, std::string> request;
  for (const ParameterModelPtr& parameter : model->response.parameters) {
    params.set(parameter->name, "", false);
    response[parameter->name] = "";
  }
  for (const ParameterModelPtr& parameter : model->request.parameters)
    request[parameter->name] = "";
  (void)helper.populateCommonSymbols(model);
  params.set("_RESPONSE", response);
  params.set("_REQUEST", request);
  return helper.renderUserView(model->templateName);
}

bool ShowQueryListCommand::defaultPageExists(const std::string& directory,
                                             const std::string& /*name*/, std::string& file) {
  if (!directory.empty()) {
    for (const char* candidate : {"index.tpt", "index.html", "index.htm"}) {
      if (entryExists(directory + "/" + candidate)) {
        file = candidate;
        return true;
      }
    }
  }
  TLOG_DEBUG << "No default file (index.{tpt|htm|html}) found in " << directory << "/";
  return false;
}

bool ShowQueryListCommand::handleUtrelkTaskComplete(MagicContext* context) {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(context->getUrl(), host) || host.empty()) return false;
  const HtmlDeviceDriverPtr driver = UTrelkRequestHelper::findDriver(*context);
  if (!driver) return true;
  std::string file;
  if (defaultPageExists(driver->getStaticDir(), "", file)) {
    context->setUrl(Configuration::instance->protocolPrefix() + host + "/" + file);
    return ShowStaticDataCommand().handleUtrelkTaskComplete(context);
  }
  MagicRenderingHelper helper(context);
  if (!helper.populateHostSymbol()) return false;
  QueryMapPtr models;
  if (!UTrelkRequestHelper::findAllQueryModels(*context, models)) return true;
  std::map<std::string, std::string> queries;
  for (const auto& entry : *models) queries[entry.second->name] = entry.second->description;
  context->params().set("query_map", queries);
  return helper.renderPluginView(kListQueriesTemplate);
}

bool ShowStaticDataCommand::handleUtrelkTaskComplete(MagicContext* context) {
  const std::string url = context->getUrl();
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url, host) || host.empty()) return false;
  const HtmlDeviceDriverPtr driver = UTrelkRequestHelper::findDriver(*context);
  if (!driver) return true;
  const std::string directory = driver->getStaticDir();
  std::string element;
  if (!HttpUtils::extractPathFromUrl(url, element, true)) {
    context->handleError(Event::INVALID_URL, "", "", "");
    return true;
  }
  TLOG_TRACE << "Showing static data for element '" << element << "' (url '"
             << MagicParameters::maskedUrl(url) << "')";
  // The context's file reader refuses such a path as well.
  if (hasParentSegment(element) || directory.empty()) return false;
  if (endsWith(element, kTemplateExtension))
    return renderStaticTemplate(*context, directory, element);
  return context->readMimeObjectToContext(directory, element);
}

}  // namespace trelk

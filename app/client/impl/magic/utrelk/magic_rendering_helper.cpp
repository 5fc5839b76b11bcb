#include "app/client/impl/magic/utrelk/magic_rendering_helper.h"

#include <map>
#include <sstream>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_document.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/html_dd_manager.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "app/client/impl/utrelk/bundle_descriptor.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_wrapper_interface.h"
#include "base/log.h"
#include "util/file_utils.h"
#include "util/http_utils.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {
namespace {

const char* const kDefaultSkin = "trelk";

std::shared_ptr<UTrelkConnectionManager> connectionsOf(MagicContext& context) {
  const std::shared_ptr<SessionInterface> session = context.trelkSession();
  return session ? session->utrelkConnectionManager() : nullptr;
}

}  // namespace

std::string MagicRenderingHelper::inputRow(const ParameterModel& parameter) {
  const std::string name = htmlEscape(parameter.name);
  return "<tr><td><label class=\"labelTemplate\" for=\"" + name + "\">" + name + "* (" +
         parameterTypeToString(parameter.type) + ")</label></td><td><input type=\"text\" id=\"" +
         name + "\" name=\"" + name + "\" class=\"inputTemplate\"/></td></tr>\n";
}

std::string MagicRenderingHelper::outputRow(const std::string& name, const std::string& value) {
  return "<tr><td>" + htmlEscape(name) + "</td><td><b>" + htmlEscape(value) + "</b></td></tr>\n";
}

bool MagicRenderingHelper::populateCommonSymbols(const QueryModelPtr& model) {
  if (!model) {
    TLOG_ERROR << "internal error: query empty";
    return false;
  }
  MagicParameters& params = context_->params();
  params.set("_query", model->name, false);
  params.set("_description", model->description, false);
  std::string email;
  const std::shared_ptr<SessionInterface> session = context_->trelkSession();
  if (session && session->isLoggedIn()) session->getLastUsedEmail(email);
  params.set("_email", email, false);
  std::string host;
  if (HttpUtils::extractHostFromUrl(context_->getUrl(), host) && !host.empty()) {
    const std::shared_ptr<UTrelkConnectionManager> connections = connectionsOf(*context_);
    if (const std::shared_ptr<UTrelkConnectionWrapperInterface> connection =
            connections ? connections->getConnection(host) : nullptr) {
      std::ostringstream type;
      type << connection->connectionType();
      params.set("_hw_version", connection->microVersion(), false);
      params.set("_connection_type", type.str(), false);
    }
  }
  return populateHostSymbol();
}

bool MagicRenderingHelper::populateHostSymbol() {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(context_->getUrl(), host) || host.empty()) return false;
  context_->params().set("_host", host, false);
  return true;
}

bool MagicRenderingHelper::populateMapSymbols(const QueryInstancePtr& instance) {
  std::map<std::string, std::string> response;
  std::map<std::string, std::string> request;
  MagicParameters& params = context_->params();
  if (instance) {
    for (const ParameterInstancePtr& value : instance->response().instances()) {
      const std::string text = value->toString();
      params.set(value->name(), text, false);
      response[value->name()] = text;
    }
    for (const ParameterInstancePtr& value : instance->request().instances())
      request[value->name()] = value->toString();
  }
  params.set("_RESPONSE", response);
  params.set("_REQUEST", request);
  return true;
}

bool MagicRenderingHelper::populateInputRowsFromRequest(const QueryModelPtr& model) {
  if (!model) {
    TLOG_WARN << "No query model to receive input field information from";
    return false;
  }
  std::string rows;
  for (const ParameterModelPtr& parameter : model->request.parameters) {
    context_->params().set("show_legend", kShowLegend, false);
    rows += inputRow(*parameter);
  }
  (void)populateCommonSymbols(model);
  context_->params().set("input_rows", rows, false);
  return true;
}

bool MagicRenderingHelper::populateOutputRowsFromResponse(const QueryInstancePtr& instance) {
  if (!instance) return false;
  std::string rows;
  for (const ParameterInstancePtr& value : instance->response().instances()) {
    rows += outputRow(value->name(), value->toString());
  }
  (void)populateCommonSymbols(instance->modelPtr());
  context_->params().set("output_rows", rows, false);
  return true;
}

bool MagicRenderingHelper::renderView(const std::string& templatePath) {
  TLOG_TRACE << "renderView";
  MagicDocument(*context_, templatePath, "").render();
  return true;
}

bool MagicRenderingHelper::renderPluginView(const std::string& name) {
  context_->renderPluginTemplate(name);
  return true;
}

bool MagicRenderingHelper::renderUserView(const std::string& name) {
  TLOG_TRACE << "renderUserView";
  std::string path;
  if (!calcUserTemplatePath(context_->getUrl(), name, path)) return false;
  return renderView(path);
}

bool MagicRenderingHelper::calcUserTemplatePath(const std::string& url, const std::string& name,
                                                std::string& path) {
  // The name comes from the device's bundle: it must stay below the bundle's folder.
  if ((!name.empty() && name[0] == '/') || hasParentSegment(name)) {
    TLOG_ERROR << "Refused driver template name " << LogUtil::quoted(name);
    return false;
  }
  std::string dataDir;
  std::string dir;
  if (!UTrelkRequestHelper::userDataDir(dataDir) ||
      !HtmlDeviceDriverDescriptor::createForUrl(url, "")->getTrelkSubDirName(dataDir, dir)) {
    return false;
  }
  path = dir + "/" + name;
  return true;
}

bool MagicRenderingHelper::calcPluginTemplatePath(const std::string& name, std::string& path) {
  std::string scheme;
  if (!HttpUtils::extractPrefixFromUrl(context_->getUrl(), scheme) || !isSafeBundleName(scheme)) {
    scheme = kDefaultSkin;
  }
  return MagicContext::qualifySkinFileName(scheme, "templates/" + name, path);
}

HtmlDeviceDriverDescriptorPtr MagicRenderingHelper::createHtmlDdDescriptor(
    MagicContext& context, const std::string& host) {
  return HtmlDDManager::descriptorFromConnection(connectionsOf(context), context.getUrl(), host);
}

}  // namespace trelk

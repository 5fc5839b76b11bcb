#include "app/client/impl/magic/utrelk/device_request_success_command.h"

#include <boost/filesystem.hpp>

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/utrelk/magic_rendering_helper.h"
#include "app/client/impl/magic/utrelk/request_complete_command.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "base/log.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

bool DeviceRequestSuccessCommand::handleUtrelkTaskComplete(MagicContext* context,
                                                           QueryInstancePtr instance) {
  if (!instance) return false;
  std::string dataDir;
  if (!UTrelkRequestHelper::userDataDir(dataDir)) return false;
  QueryModelPtr model;
  if (!UTrelkRequestHelper::findQueryModel(*context, model)) return true;
  const std::string url = context->getUrl();
  MagicRenderingHelper helper(context);
  if (!helper.populateCommonSymbols(model)) return false;
  std::string path;
  if (!MagicRenderingHelper::calcUserTemplatePath(url, model->templateName, path)) {
    TLOG_ERROR << "Could not get user template path";
    return false;
  }
  if (instance->model().response.jsonFormat) {
    // Served as HTML: strings must not carry markup a browser would run.
    return context->writeDocument(MagicJson::escapeMarkup(instance->toJSON()), kJsonMimeType);
  }
  boost::system::error_code ec;
  if (!boost::filesystem::is_regular_file(path, ec)) {
    (void)helper.populateInputRowsFromRequest(model);
    (void)helper.populateOutputRowsFromResponse(instance);
    RequestCompleteCommand::addMissingTemplateNotice(context, path);
    return helper.renderPluginView(RequestCompleteCommand::kShowFormTemplate);
  }
  (void)helper.populateMapSymbols(instance);
  return helper.renderUserView(model->templateName);
}

}  // namespace trelk

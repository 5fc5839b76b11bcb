#include "app/client/impl/magic/utrelk/utrelk_controller_impl.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/device_request_success_command.h"
#include "app/client/impl/magic/utrelk/device_request_task.h"
#include "app/client/impl/magic/utrelk/magic_rendering_helper.h"
#include "app/client/impl/magic/utrelk/request_classifier.h"
#include "app/client/impl/magic/utrelk/request_complete_command.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

UTrelkControllerImpl::UTrelkControllerImpl(
    std::shared_ptr<SessionInterface> session,
    std::shared_ptr<UTrelkConnectionFactoryInterface> utrelkConnectionFactory,
    std::shared_ptr<ConnectionFactory> connectionFactory)
    : session_(std::move(session)),
      connectionFactory_(std::move(connectionFactory)),
      utrelkConnectionFactory_(std::move(utrelkConnectionFactory)) {}

bool UTrelkControllerImpl::execute(MagicContext& context) {
  const std::shared_ptr<SessionInterface> session = context.trelkSession();
  std::string url = context.getUrl();
  int error = Event::INTERNAL_ERROR;
  std::string message;
  // Installs the device's bundle when it is not installed yet.
  if (!UTrelkRequestHelper::getHtmlDeviceDriver(session, url, error, message)) {
    context.handleError(error, "", "", "");
    return true;
  }
  const int kind = RequestClassifier::classify(session, url, context.getPostDataReceiver());
  const std::string shown = MagicParameters::maskedUrl(url);
  TLOG_DEBUG << "Executing uTrelk magic request " << shown << ", kind is " << kind;
  std::string host;
  if (!HttpUtils::extractHostFromUrl(url, host) || host.empty()) {
    TLOG_ERROR << "Bad url, could not extract hostname: " << shown;
    return false;
  }
  htmlDdDescriptor_ = MagicRenderingHelper::createHtmlDdDescriptor(context, host);
  switch (kind) {
    case RequestClassifier::kDeviceRequest:
      return executeDeviceRequest(context);
    case RequestClassifier::kShowForm:
      return executeShowForm(context);
    case RequestClassifier::kShowTemplate:
      return executeShowTemplate(context);
    case RequestClassifier::kStaticData:
      return executeShowStaticData(context);
    case RequestClassifier::kQueryList:
      return executeShowQueryList(context);
    case RequestClassifier::kNoSuchRequest: {
      std::string path;
      if (!HttpUtils::extractPathFromUrl(url, path, false)) path = url;
      context.handleError(Event::QUERY_MODEL_NO_SUCH_REQUEST, path, "", "");
      return true;
    }
    default:
      break;
  }
  TLOG_FATAL << "Never here point reached: "
             << "Unexpected request kind: " << kind;
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

bool UTrelkControllerImpl::executeDeviceRequest(MagicContext& context) {
  const std::map<std::string, std::string> parameters = context.params().getSimpleParameters();
  DeviceRequestTask task(context.getUrl(), parameters, context);
  const bool done = task.run();
  (void)task.cleanup();
  if (done)
    return DeviceRequestSuccessCommand().handleUtrelkTaskComplete(&context, task.queryInstance());
  return handleError(context, task.errorCode(), task.errorMessage());
}

bool UTrelkControllerImpl::executeShowForm(MagicContext& context) {
  return executeSimpleCommand(context, std::make_shared<ShowFormCommand>());
}

bool UTrelkControllerImpl::executeShowTemplate(MagicContext& context) {
  return executeSimpleCommand(context, std::make_shared<ShowTemplateCommand>());
}

bool UTrelkControllerImpl::executeShowStaticData(MagicContext& context) {
  return executeSimpleCommand(context, std::make_shared<ShowStaticDataCommand>());
}

bool UTrelkControllerImpl::executeShowQueryList(MagicContext& context) {
  return executeSimpleCommand(context, std::make_shared<ShowQueryListCommand>());
}

bool UTrelkControllerImpl::executeShowDefaultPage(MagicContext& context) {
  stripAllButHost(context);
  return executeShowQueryList(context);
}

bool UTrelkControllerImpl::executeSimpleCommand(
    MagicContext& context, const std::shared_ptr<RequestCompleteCommand>& command) {
  return installGuirepAndExecCmdInThisThread(context, command);
}

bool UTrelkControllerImpl::installGuirepAndExecCmdInThisThread(
    MagicContext& context, const std::shared_ptr<RequestCompleteCommand>& command) {
  int error = Event::INTERNAL_ERROR;
  std::string message;
  // The command asks the manager again, which then answers from its cache.
  if (!UTrelkRequestHelper::getHtmlDeviceDriver(context.trelkSession(), context.getUrl(), error,
                                                message)) {
    return handleError(context, error, message);
  }
  return command->handleUtrelkTaskComplete(&context);
}

bool UTrelkControllerImpl::handleError(MagicContext& context, int code,
                                       const std::string& message) {
  TLOG_TRACE << "Handling error, ending active request ec " << code << "(" << message << ")";
  context.handleError(code, message, "", "");
  return true;
}

void UTrelkControllerImpl::stripParameters(MagicContext& context) {
  std::string base;
  if (!HttpUtils::extractBasePartFromUrl(context.getUrl(), base)) base.clear();
  context.setUrl(base);
}

void UTrelkControllerImpl::stripAllButHost(MagicContext& context) {
  std::string host;
  if (!HttpUtils::extractHostFromUrl(context.getUrl(), host)) host.clear();
  context.setUrl(Configuration::instance->protocolPrefix() + host);
}

bool UTrelkControllerImpl::createTryAgainUrl(const std::string& url, std::string& out) {
  return HttpUtils::extractBasePartFromUrl(url, out);
}

}  // namespace trelk

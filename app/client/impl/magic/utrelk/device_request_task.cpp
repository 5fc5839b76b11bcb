#include "app/client/impl/magic/utrelk/device_request_task.h"

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "app/client/impl/magic/utrelk/utrelk_request_helper.h"
#include "app/client/impl/utrelk/rpc_invoker.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

DeviceRequestTask::DeviceRequestTask(const std::string& url,
                                     const std::map<std::string, std::string>& parameters,
                                     MagicContext& context)
    : url_(url),
      parameters_(parameters),
      session_(context.trelkSession()),
      context_(context),
      errorCode_(Event::INTERNAL_ERROR) {}

DeviceRequestTask::~DeviceRequestTask() = default;

void DeviceRequestTask::callback(int status, int detail, const ErrorInfo& info) {
  TLOG_TRACE << "Active request instance got callback: " << message(status, detail, info);
}

bool DeviceRequestTask::run() {
  std::string dataDir;
  if (!UTrelkRequestHelper::userDataDir(dataDir)) return false;
  const HtmlDeviceDriverPtr driver =
      UTrelkRequestHelper::getHtmlDeviceDriver(session_, url_, errorCode_, errorMessage_);
  if (!driver) return false;
  if (driver->getManifest()->require_session_key && !checkSessionKey(errorCode_)) return false;
  int lookup = 0;
  const QueryModelPtr model = driver->getQueryModelFromUrl(url_, lookup);
  if (!model) {
    errorCode_ = lookup != 0 ? lookup : static_cast<int>(Event::QUERY_MODEL_NO_SUCH_REQUEST);
    (void)HttpUtils::extractPathFromUrl(url_, errorMessage_, false);
    return false;
  }
  RpcInvoker invoker(session_, model, url_);
  QueryInstancePtr instance = invoker.invoke();
  if (!instance) {
    errorCode_ = invoker.errorCode();
    errorMessage_ = invoker.errorMessage();
    return false;
  }
  queryInstance_ = std::move(instance);
  return true;
}

bool DeviceRequestTask::cleanup() { return true; }

bool DeviceRequestTask::checkSessionKey(int& error) {
  const std::string key = context_.params().getDecoded(MagicParameters::kSessionKey);
  if (key.empty()) {
    error = Event::SESSION_KEY_MISSING;
    return false;
  }
  if (!session_ || !session_->checkSessionKey(key)) {
    error = Event::SESSION_KEY_INVALID;
    return false;
  }
  return true;
}

void DeviceRequestTask::handleUnexpectedResponse(size_t received, size_t expected,
                                                 const OBuffer& buffer) {
  errorCode_ = Event::UNEXPECTED_RESPONSE_SIZE;
  errorMessage_ = std::to_string(received);
  TLOG_ERROR << "Unexpected response - " << received << " bytes received, expected " << expected
             << ": " << BufPH(buffer.start(), buffer.size(), 0);
}

std::shared_ptr<UTrelkConnectionManager> DeviceRequestTask::connectionManager() {
  return session_ ? session_->utrelkConnectionManager() : nullptr;
}

}  // namespace trelk

#include "app/client/impl/utrelk/rpc_manager.h"

#include <utility>

#include "app/client/api/core/session_interface.h"
#include "app/client/impl/utrelk/json_helper.h"
#include "app/client/impl/utrelk/query_model_factory.h"
#include "app/client/impl/utrelk/rpc_invoker.h"
#include "app/client/impl/utrelk/xml_error_handler.h"
#include "base/configuration.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {

RpcManager::RpcManager(std::shared_ptr<SessionInterface> session) : RpcManager(std::move(session), realClock()) {}

RpcManager::RpcManager(std::shared_ptr<SessionInterface> session, std::shared_ptr<Clock> time)
    : session_(std::move(session)), time_(std::move(time)) {}

QueryMapPtr RpcManager::parse(const std::string& xml, std::string& message) {
  FormattedErrorHandler handler;
  QueryModelFactory factory(&handler, xml);
  int error = 0;
  QueryMapPtr queries = factory.findAll(error);
  if (queries) return queries;
  if (!handler.ok()) {
    message = handler.stringError();
  } else {
    std::string title;
    std::string body;
    (void)detailedMessage(error, title, body, "", Configuration::instance->urlSupport(false), "");
    message = title + ": " + body;
  }
  return nullptr;
}

bool RpcManager::setDefaultInterface(const std::string& xml, std::string& message) {
  QueryMapPtr queries = parse(xml, message);
  if (!queries) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  defaultInterface_ = std::move(queries);
  return true;
}

bool RpcManager::setInterfaceForHost(const std::string& host, const std::string& xml, std::string& message) {
  QueryMapPtr queries = parse(xml, message);
  if (!queries) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  interfaces_[host] = std::move(queries);
  return true;
}

QueryMapPtr RpcManager::findInterface(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = interfaces_.find(host);
  return found != interfaces_.end() ? found->second : defaultInterface_;
}

bool RpcManager::invoke(const std::string& url, std::string& json, int& error, std::string& message) {
  std::string host;
  std::string path;
  if (!HttpUtils::splitUrl(url, nullptr, &host, nullptr, &path, nullptr, nullptr, 0)) {
    error = Event::INVALID_URL;
    message = url;
    return false;
  }
  const std::string name = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  TLOG_TRACE << "Invoking [" << name << "] on " << host;
  const QueryMapPtr queries = findInterface(host);
  if (!queries) {
    error = Event::RPC_INTERFACE_NOT_SET;
    message = host;
    return false;
  }
  const auto query = queries->find(name);
  if (query == queries->end()) {
    error = Event::QUERY_MODEL_NO_SUCH_REQUEST;
    message = name;
    return false;
  }
  RpcInvoker invoker(session_, query->second, url, RpcSettings::fromConfiguration(), time_);
  const QueryInstancePtr result = invoker.invoke();
  if (!result) {
    error = invoker.errorCode();
    message = invoker.errorMessage();
    return false;
  }
  // A host may place the answer in a script: the same escaping as the web UI's JSON.
  json = JsonHelper::escapeMarkup(result->toJSON());
  return true;
}

}  // namespace trelk

#include "app/client/impl/utrelk/query_instance.h"

#include <sstream>

#include <json/writer.h>

#include "base/log.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

QueryInstance::QueryInstance(QueryModelPtr model)
    : model_(std::move(model)), request_(&model_->request), response_(&model_->response) {}

bool QueryInstance::parse(const Json::Value& root, int& error, std::string& message) {
  if (!root.isObject() || !root.isMember("request")) {
    error = Event::QUERY_JSON_PARSE_ERROR;
    message = "Could not find the key 'request' in the json request";
    return false;
  }
  const Json::Value& request = root["request"];
  if (!request.isObject()) {
    error = Event::QUERY_JSON_PARSE_ERROR;
    message = "Expected \"request\": <json object> but got a value of type: " +
              std::to_string(request.type());
    return false;
  }
  if (!request_.parse(request, error, message)) {
    TLOG_ERROR << "failed to parse json request object";
    return false;
  }
  return true;
}

std::string QueryInstance::toJSON() const {
  Json::Value root(Json::objectValue);
  root["request"] = request_.toJSON();
  root["response"] = response_.toJSON();
  std::ostringstream out;
  out << root;
  return out.str();
}

}  // namespace trelk

#include "app/client/impl/utrelk/query_parser.h"

#include "app/client/impl/utrelk/json_helper.h"
#include "base/log.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

// Holds no state: one may serve any number of calls.
class QueryParserImpl {
 public:
  QueryInstancePtr parse(const std::string& queryString,
                         const std::map<std::string, std::string>& parameters,
                         const QueryModelPtr& model, int& error, std::string& message) const {
    std::map<std::string, std::string> values(parameters);
    const size_t required = model->request.parameters.size();
    if (queryString.empty()) {
      if (values.empty() && required > 0) {
        error = Event::QUERY_MODEL_MISSING_PARAMETER;
        message = "No parameters specified for request <b>'" + model->name +
                  "'</b>, although it requires " + std::to_string(required) + " parameter" +
                  (required == 1 ? "" : "s");
        return nullptr;
      }
    } else if (!HttpUtils::parseQueryString(queryString, values, true)) {
      error = Event::QUERY_MODEL_PARSE_ERROR;
      message = "Could not parse parameter string " + queryString;
      return nullptr;
    }

    auto instance = std::make_shared<QueryInstance>(model);
    const auto json = values.find("json");
    if (json != values.end()) {
      Json::Value root;
      std::string errors;
      if (!JsonHelper::parse(json->second, root, errors)) {
        TLOG_ERROR << "error parsing json doc";
        error = Event::QUERY_JSON_PARSE_ERROR;
        message = errors;
        return nullptr;
      }
      if (!instance->parse(root, error, message)) return nullptr;
      return instance;
    }

    for (const ParameterModelPtr& parameter : model->request.parameters) {
      ParameterInstancePtr value = ParameterInstance::create(parameter);
      const auto given = values.find(parameter->name);
      if (given != values.end()) {
        if (!value->parse(given->second)) {
          error = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
          message = parseFailureMessage(*parameter, given->second);
          return nullptr;
        }
      } else if (parameter->defaultValue.empty()) {
        error = Event::QUERY_MODEL_MISSING_PARAMETER;
        message =
            "Missing parameter <b>" + parameter->name + "</b> for request '" + model->name + "'";
        return nullptr;
      } else if (!value->parse(parameter->defaultValue)) {
        error = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
        message = "Could not parse default parameter <b>" + parameter->name +
                  "</b> (=" + parameter->defaultValue + ") as type " +
                  parameterTypeToString(parameter->type);
        return nullptr;
      }
      instance->request().append(value);
    }
    return instance;
  }
};

QueryParser::QueryParser() : impl_(std::make_unique<QueryParserImpl>()) {}

QueryParser::~QueryParser() = default;

QueryInstancePtr QueryParser::parse(const std::string& queryString,
                                    const std::map<std::string, std::string>& parameters,
                                    const QueryModelPtr& model, int& error, std::string& message) {
  return impl_->parse(queryString, parameters, model, error, message);
}

}  // namespace trelk

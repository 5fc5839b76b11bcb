#include "app/client/impl/utrelk/parameter_instance.h"

#include <sstream>

#include <json/writer.h>

#include "app/client/impl/utrelk/parameter_instance_list.h"
#include "app/client/impl/utrelk/parameter_instance_raw.h"
#include "app/client/impl/utrelk/parameter_instance_simple.h"
#include "base/log.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

ParameterInstancePtr ParameterInstance::create(const ParameterModelPtr& model) {
  switch (model->type) {
    case PARAMETER_LIST:
      return std::make_shared<ParameterInstanceList>(model);
    case PARAMETER_RAW:
      return std::make_shared<ParameterInstanceRaw>(model);
    default:
      return std::make_shared<ParameterInstanceSimple>(model);
  }
}

void ParameterInstance::warnUnparsed(const std::string& text, const char* reason) const {
  TLOG_WARN << "Could not parse value " << LogUtil::quoted(text) << " for parameter " << name()
            << ": " << reason;
}

bool ParameterInstance::failUnparsedString(const std::string& text, int& error,
                                           std::string& message) const {
  error = Event::QUERY_MODEL_PARAMETER_PARSE_ERROR;
  message = parseFailureMessage(model(), text);
  return false;
}

std::string parseFailureMessage(const ParameterModel& model, const std::string& text) {
  return "Could not parse parameter <b>" + model.name + "</b> (=" + text + ") as type " +
         parameterTypeToString(model.type);
}

std::string jsonText(const Json::Value& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace trelk

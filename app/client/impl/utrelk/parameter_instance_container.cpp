#include "app/client/impl/utrelk/parameter_instance_container.h"

#include "base/log.h"
#include "util/buffer.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

namespace {
const ParameterContainer kNoParameters;
}  // namespace

ParameterInstanceContainer::ParameterInstanceContainer(const ParameterContainer* model)
    : model_(model != nullptr ? model : &kNoParameters) {}

bool ParameterInstanceContainer::encodeParameters(OBuffer* out, int& error,
                                                  std::string& message) const {
  for (const ParameterInstancePtr& instance : instances_) {
    if (!instance->encode(out, error, message)) return false;
  }
  return true;
}

bool ParameterInstanceContainer::decodeParameters(IBuffer* in) {
  DecodeLimits limits;
  return decodeParameters(in, limits);
}

bool ParameterInstanceContainer::decodeParameters(IBuffer* in, DecodeLimits& limits) {
  for (const ParameterModelPtr& parameter : model_->parameters) {
    ParameterInstancePtr instance = decodeOne(parameter, in, limits);
    if (instance == nullptr) return false;
    append(std::move(instance));
  }
  return true;
}

ParameterInstancePtr ParameterInstanceContainer::decodeOne(const ParameterModelPtr& parameter,
                                                           IBuffer* in, DecodeLimits& limits) {
  ParameterInstancePtr instance = ParameterInstance::create(parameter);
  if (!instance->decode(in, limits)) return nullptr;
  return instance;
}

bool ParameterInstanceContainer::parse(const Json::Value& value, int& error, std::string& message) {
  for (const ParameterModelPtr& parameter : model_->parameters) {
    if (!value.isObject()) {
      error = Event::QUERY_JSON_PARSE_ERROR;
      message =
          "Expected an object parameter but the parameter has type " + std::to_string(value.type());
      return false;
    }
    const std::string& name = parameter->name;
    const Json::Value* member = value.find(name.data(), name.data() + name.size());
    if (member == nullptr || member->isNull()) {
      TLOG_ERROR << "missing parameter in json input";
      error = Event::QUERY_JSON_PARSE_ERROR;
      message = "missing parameter " + name + " in json input";
      return false;
    }
    ParameterInstancePtr instance = ParameterInstance::create(parameter);
    if (!instance->parse(*member, error, message)) {
      TLOG_ERROR << "failed to parse parameter";
      return false;
    }
    append(std::move(instance));
  }
  return true;
}

Json::Value ParameterInstanceContainer::toJSON() const {
  Json::Value object(Json::objectValue);
  for (const ParameterInstancePtr& instance : instances_)
    object[instance->name()] = instance->toJSON();
  return object;
}

ParameterInstancePtr ParameterInstanceContainer::find(const std::string& name) const {
  for (const ParameterInstancePtr& instance : instances_) {
    if (instance->name() == name) return instance;
  }
  return nullptr;
}

bool RequestInstance::encode(OBuffer* out, int& error, std::string& message) const {
  if (!out->write(request_->queryId)) {
    TLOG_ERROR << "Insufficient buffer space";
    return false;
  }
  return encodeParameters(out, error, message);
}

bool RequestInstance::decode(IBuffer* in) {
  uint32_t id = 0;
  if (!in->read(id)) {
    TLOG_ERROR << "Could not decode request id";
    return false;
  }
  if (id != request_->queryId) {
    TLOG_ERROR << "Decoded id does not match meta definition";
    return false;
  }
  return decodeParameters(in);
}

bool ResponseInstance::encode(OBuffer* out, int& error, std::string& message) const {
  return encodeParameters(out, error, message);
}

bool ResponseInstance::decode(IBuffer* in) {
  DecodeLimits limits;
  for (const ParameterModelPtr& parameter : model().parameters) {
    ParameterInstancePtr instance = decodeOne(parameter, in, limits);
    if (instance == nullptr) return false;
    TLOG_TRACE << "Decoded response parameter '" << parameter->name << "' => ["
               << jsonText(instance->toJSON()) << "]";
    append(std::move(instance));
  }
  return true;
}

}  // namespace trelk

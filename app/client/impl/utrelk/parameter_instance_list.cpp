#include "app/client/impl/utrelk/parameter_instance_list.h"

#include "app/client/impl/utrelk/parameter_instance_container.h"
#include "base/log.h"
#include "util/buffer.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

const ParameterContainer* ParameterInstanceList::elementModel() const {
  static const ParameterContainer kNoParameters;
  return model().elementParameters != nullptr ? model().elementParameters.get() : &kNoParameters;
}

Json::Value ParameterInstanceList::toJSON() const {
  Json::Value array(Json::arrayValue);
  for (const auto& element : elements_) array.append(element->toJSON());
  return array;
}

bool ParameterInstanceList::parse(const std::string& text) {
  warnUnparsed(text, "a list has no text form");
  return false;
}

bool ParameterInstanceList::parse(const Json::Value& value, int& error, std::string& message) {
  if (!value.isArray()) {
    error = Event::QUERY_JSON_PARSE_ERROR;
    message = "Expected a json value of array type but got the following value " + jsonText(value);
    return false;
  }
  std::vector<std::shared_ptr<ParameterInstanceContainer>> elements;
  elements.reserve(value.size());
  for (const Json::Value& item : value) {
    auto element = std::make_shared<ParameterInstanceContainer>(elementModel());
    if (!element->parse(item, error, message)) return false;
    elements.push_back(element);
  }
  elements_.swap(elements);
  return true;
}

bool ParameterInstanceList::decode(IBuffer* in, DecodeLimits& limits) {
  uint16_t count = 0;
  if (!in->read(count)) return false;
  const ParameterContainer* model = elementModel();
  if (model->parameters.empty()) {
    if (count > limits.emptyListElementsLeft) {
      TLOG_WARN << "Too many empty list elements in one reply (list " << name() << ")";
      return false;
    }
    limits.emptyListElementsLeft -= count;
  }
  for (uint16_t i = 0; i < count; ++i) {
    auto element = std::make_shared<ParameterInstanceContainer>(model);
    if (!element->decodeParameters(in, limits)) return false;
    elements_.push_back(element);
  }
  return true;
}

bool ParameterInstanceList::encode(OBuffer* out, int& error, std::string& message) const {
  if (elements_.size() > kMaxListElements) {
    TLOG_WARN << "List " << name() << " has " << elements_.size() << " elements, more than "
              << kMaxListElements;
    return false;
  }
  if (!out->write(static_cast<uint16_t>(elements_.size()))) return false;
  for (const auto& element : elements_) {
    if (!element->encodeParameters(out, error, message)) return false;
  }
  return true;
}

std::string ParameterInstanceList::toString() const { return jsonText(toJSON()); }

ParameterInstanceContainer& ParameterInstanceList::appendElement() {
  elements_.push_back(std::make_shared<ParameterInstanceContainer>(elementModel()));
  return *elements_.back();
}

}  // namespace trelk

#include "app/client/impl/utrelk/json_helper.h"

#include <exception>
#include <memory>

#include <json/reader.h>

namespace trelk {

bool JsonHelper::parse(const std::string& text, Json::Value& value, std::string& errors) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  } catch (const std::exception& e) {
    errors = e.what();
    return false;
  }
}

}  // namespace trelk

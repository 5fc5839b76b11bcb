#pragma once
// Reading a whole JSON text with JsonCpp's default reader settings.
#include <string>

#include <json/value.h>

namespace trelk {

class JsonHelper {
 public:
  // The whole text into `value`; false with the reader's error text in `errors` (also for a
  // document nested deeper than the reader allows, which JsonCpp reports by throwing).
  [[nodiscard]] static bool parse(const std::string& text, Json::Value& value, std::string& errors);
};

}  // namespace trelk

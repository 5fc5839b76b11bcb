#pragma once
// Reading a whole JSON text with JsonCpp's default reader settings, and writing one that is safe
// to place in HTML.
#include <string>

#include <json/value.h>

namespace trelk {

class JsonHelper {
 public:
  // The whole text into `value`; false with the reader's error text in `errors` (also for a
  // document nested deeper than the reader allows, which JsonCpp reports by throwing).
  [[nodiscard]] static bool parse(const std::string& text, Json::Value& value, std::string& errors);
  // `json` with every '<', '>' and '&' inside its strings written \u003c, \u003e, \u0026 (the
  // same JSON value), so that it can close no script element and open no markup where a browser
  // sniffs it; text outside strings is left as it is.
  static std::string escapeMarkup(const std::string& json);
};

}  // namespace trelk

#pragma once
// JSON texts that the web UI serves, often as text/html or inside a script: the same values as
// JsonCpp writes them, with every '<', '>' and '&' inside a string written \u003c, \u003e, \u0026,
// so that no JSON text can close a script element or open markup where a browser sniffs it.
#include <string>

#include <json/value.h>

namespace trelk {

class MagicJson {
 public:
  // JsonCpp's default stream writer's text (tab-indented) of `value`, markup escaped.
  static std::string write(const Json::Value& value);
  // One JSON string literal (with its quotes) holding `text`, markup escaped: for JSON and
  // JSONP answers written by hand.
  static std::string quote(const std::string& text);
  // A JSON text made elsewhere with the markup characters inside its strings escaped; text
  // outside strings is left as it is.
  static std::string escapeMarkup(const std::string& json);
};

}  // namespace trelk

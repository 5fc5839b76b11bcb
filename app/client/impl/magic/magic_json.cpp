#include "app/client/impl/magic/magic_json.h"

#include <json/writer.h>

namespace trelk {

std::string MagicJson::write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  return escapeMarkup(Json::writeString(builder, value));
}

std::string MagicJson::quote(const std::string& text) {
  // A lone string value: the writer gives exactly its literal.
  Json::StreamWriterBuilder builder;
  return escapeMarkup(Json::writeString(builder, Json::Value(text)));
}

std::string MagicJson::escapeMarkup(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  bool escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      } else if (c == '<') {
        out += "\\u003c";
        continue;
      } else if (c == '>') {
        out += "\\u003e";
        continue;
      } else if (c == '&') {
        out += "\\u0026";
        continue;
      }
    } else if (c == '"') {
      inString = true;
    }
    out += c;
  }
  return out;
}

}  // namespace trelk

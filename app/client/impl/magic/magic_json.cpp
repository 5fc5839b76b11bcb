#include "app/client/impl/magic/magic_json.h"

#include <json/writer.h>

#include "app/client/impl/utrelk/json_helper.h"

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

std::string MagicJson::escapeMarkup(const std::string& json) { return JsonHelper::escapeMarkup(json); }

}  // namespace trelk

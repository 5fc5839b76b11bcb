#pragma once
// Reading the answers of the account commands in tests: JSONP texts and their JSON.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <json/reader.h>
#include <json/value.h>

namespace trelk {
namespace test {

// The JSON between "<callback>(" and the last ")"; null when the text is no such answer.
inline Json::Value jsonpValue(const std::string& text, const std::string& callback) {
  Json::Value value;
  if (text.compare(0, callback.size() + 1, callback + "(") != 0 || text.empty() || text.back() != ')') return value;
  std::istringstream in(text.substr(callback.size() + 1, text.size() - callback.size() - 2));
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) return Json::Value();
  return value;
}

// The event code of a JSON error answer; -1 when it is none.
inline int errorEvent(const Json::Value& value) {
  return value.isObject() && value["error"].isObject() ? value["error"]["event"].asInt() : -1;
}

}  // namespace test
}  // namespace trelk

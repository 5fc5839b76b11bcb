#pragma once
// Reading the answers of the web UI commands in tests: JSONP texts and their JSON, and the
// commands' registry rows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "app/client/impl/magic/magic_command_registry.h"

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

// One row of the command table.
struct RegistryRow {
  const char* path;
  std::string description;
  const char* templateName;
  bool hidden;
  std::vector<std::string> mandatory;
};

// Each row's command is registered under its path with the row's values.
inline void expectRegistered(const std::vector<RegistryRow>& rows) {
  for (const auto& row : rows) {
    const MagicCommand* command = MagicCommandRegistry::instance()->getCommand(row.path);
    ASSERT_NE(command, nullptr) << row.path;
    EXPECT_EQ(command->path(), row.path);
    EXPECT_EQ(command->description(), row.description) << row.path;
    EXPECT_EQ(command->templateName(), row.templateName) << row.path;
    EXPECT_EQ(command->hideInHelp(), row.hidden) << row.path;
    EXPECT_EQ(command->mandatoryParameters(), row.mandatory) << row.path;
  }
}

}  // namespace test
}  // namespace trelk

#pragma once
// Reads a JSON text in a test: a text that does not parse fails the test, with the reader's
// errors and the text, and gives null.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

namespace trelk {
namespace test {

inline Json::Value parseJson(const std::string& text) {
  Json::Value value;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << text;
  return value;
}

}  // namespace test
}  // namespace trelk

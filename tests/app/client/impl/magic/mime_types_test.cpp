// Covers app/client/impl/magic/mime_types.cpp and magic_json.cpp.
#include <gtest/gtest.h>

#include <sstream>

#include <json/reader.h>

#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/mime_types.h"

namespace trelk {
namespace {

// Checks the table from file extension to MIME type, and the JSON writer that escapes markup
// characters inside strings. The JSON tests look at the raw text for the escaping and parse it
// again to show that the values are unchanged.
TEST(MimeTypesTest, TheTable) {
  const std::pair<const char*, const char*> pairs[] = {
      {"css", "text/css"},   {"eot", "application/vnd.ms-fontobject"}, {"gif", "image/gif"},
      {"html", "text/html"}, {"htm", "text/html"},                     {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"}, {"js", "application/javascript"},          {"json", "application/json"},
      {"otf", "application/x-font-otf"}, {"png", "image/png"},           {"svg", "image/svg+xml"},
      {"ttf", "application/x-font-ttf"}, {"txt", "text/plain"},          {"woff", "application/font-woff"},
      {"xml", "application/xml"}};
  MimeTypes* table = MimeTypes::accessInstance(false);
  EXPECT_EQ(table, MimeTypes::accessInstance(false));
  for (const auto& pair : pairs) {
    std::string type;
    EXPECT_TRUE(table->getMimeType(type, pair.first)) << pair.first;
    EXPECT_EQ(type, pair.second);
    EXPECT_TRUE(table->isSupported(pair.first));
  }
  // Extensions match exactly: lower case and without the dot. A failed lookup must leave the
  // output string as it was.
  for (const char* missing : {"PNG", ".png", "ico", "pdf", "gz", ""}) {
    std::string type = "untouched";
    EXPECT_FALSE(table->getMimeType(type, missing)) << missing;
    EXPECT_EQ(type, "untouched");
    EXPECT_FALSE(table->isSupported(missing));
  }
}

// A parse error is recorded as a test failure but does not stop the test; the caller still gets a
// value back.
Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr)) << text;
  return value;
}

TEST(MagicJsonTest, MarkupIsEscapedAndValuesStay) {
  Json::Value value(Json::objectValue);
  // Mixes the three markup characters with a quote and a backslash, so both kinds of escaping have
  // to work in one string.
  value["a<b>"] = "</script><b>&amp;\"\\";
  value["n"] = 5;
  value["list"].append("x&y");
  const std::string text = MagicJson::write(value);
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  EXPECT_EQ(parse(text), value);
  EXPECT_EQ(MagicJson::quote("<a href='x'>&\"</a>"), "\"\\u003ca href='x'\\u003e\\u0026\\\"\\u003c/a\\u003e\"");
  // The brackets make the quoted string an array element, which is then read back as [0].
  EXPECT_EQ(parse("[" + MagicJson::quote("\\\"<") + "]")[0].asString(), "\\\"<");
  // Text outside strings is left as it is; escapes inside strings are followed.
  EXPECT_EQ(MagicJson::escapeMarkup("f({\"a\": \"\\\"<\"}) < 1"), "f({\"a\": \"\\\"\\u003c\"}) < 1");
}

}  // namespace
}  // namespace trelk

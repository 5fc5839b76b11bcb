// Covers query_parser.cpp, json_helper.cpp and the JSON request parse of query_instance.cpp and
// the parameter instances: query strings and "json" documents into encoded requests.
#include "app/client/impl/utrelk/query_parser.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "app/client/impl/utrelk/json_helper.h"
#include "query_test_support.h"
#include "support/capture_log.h"
#include "support/test_certs.h"
#include "util/http_utils.h"
#include "util/trelk_events.h"

namespace trelk {
namespace {

using test::queryWith;

// Runs query strings and JSON documents through QueryParser against small models built from inline
// XML, then compares the encoded bytes, or the error number and message, with fixed expectations.
// parseAndEncode makes the whole trip and returns an Outcome, which the table-driven tests check
// row by row. A refused parse leaves wire empty and fills error and message, while a refused
// encode shows as ok false with error still 0. The tests share no state: each builds its own
// models, and the last one calls JsonHelper directly.
struct Outcome {
  bool ok = false;
  int error = 0;
  std::string message;
  std::string wire;  // the encoded request's parameters (after the 4-byte id), as hex
};

// Parses first and encodes only if the parser returned a call. The error and message come from the
// parser alone, because encodedRequest keeps the encode's own error to itself and reports just a
// flag.
Outcome parseAndEncode(const QueryModelPtr& model, const std::string& queryString,
                       const std::map<std::string, std::string>& parameters = {}) {
  Outcome outcome;
  QueryParser parser;
  QueryInstancePtr call =
      parser.parse(queryString, parameters, model, outcome.error, outcome.message);
  if (call == nullptr) return outcome;
  // A parser that returns a call must leave the error untouched at its initial 0.
  EXPECT_EQ(outcome.error, 0);
  bool encoded = false;
  const std::vector<uint8_t> bytes = test::encodedRequest(*call, encoded);
  outcome.ok = encoded;
  // The size check keeps the unsigned subtraction from wrapping when fewer than four bytes were
  // written. A request without parameters is exactly the id, so its wire is the empty string, the
  // same as after a failed parse; tests therefore look at ok as well.
  if (bytes.size() >= 4) outcome.wire = test::toHex(bytes.data() + 4, bytes.size() - 4);
  return outcome;
}

// The JSON form of the request, as the parameter "json" of a query string.
std::string jsonQuery(const std::string& json) { return "json=" + HttpUtils::urlencode(json); }

// The wire follows the order in the definition, not the order in the query string. In the first
// row a comes before b in the text, yet the bytes are 01 for b, fffe for a (-2), 0002 7879 for r
// ("xy" behind a two-byte length) and 0002 0aff for h.
TEST(QueryParserTest, QueryStringValuesFillTheRequestInModelOrder) {
  QueryModelPtr model = queryWith(
      "<parameter name=\"b\" type=\"uint8\"/><parameter name=\"a\" type=\"int16\"/>"
      "<parameter name=\"r\" type=\"raw\" default=\"hi\"/><parameter name=\"h\" type=\"raw\" "
      "representation=\"hex\"/>",
      "");
  ASSERT_NE(model, nullptr);
  // Each row pairs a query string with values handed in separately. A name the model lacks, such
  // as unknown, is ignored. An empty value counts as given, so "h=" encodes as length 0000; h has
  // no default and must appear somewhere. In the decoding row %34%32 becomes "42" and so 2a, and
  // a+b%26 becomes the four bytes "a b&". In the last row b=5 wins over the caller's 4 while a
  // keeps the caller's 3.
  const struct {
    const char* what;
    const char* query;
    std::map<std::string, std::string> given;
    const char* wire;
  } rows[] = {
      {"all given",
       "a=-2&b=1&r=xy&h=0aFF&unknown=1",
       {},
       "01fffe000278790002"
       "0aff"},
      {"default fills r",
       "b=1&a=2&h=",
       {},
       "01000200026869"
       "0000"},
      {"values URL-decoded",
       "b=%34%32&a=1&r=a+b%26&h=",
       {},
       "2a0001000461206226"
       "0000"},
      {"caller's values",
       "",
       {{"a", "3"}, {"b", "4"}, {"h", "01"}},
       "040003000268690001"
       "01"},
      {"query string replaces the caller's",
       "b=5",
       {{"a", "3"}, {"b", "4"}, {"h", ""}},
       "05000300026869"
       "0000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome outcome = parseAndEncode(model, row.query, row.given);
    EXPECT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.wire, row.wire);
  }
}

// Text values are checked against the range of their own type, so 300 is refused for a uint8, and
// 0x10 is refused because hexadecimal notation is not read as a number. A list cannot be given in
// the text form at all.
TEST(QueryParserTest, FailuresOfTheTextFormCarryTheirMessagesByteForByte) {
  // Two models, with one and two parameters, cover both the singular and the plural wording of the
  // message for an empty query string.
  QueryModelPtr two =
      queryWith("<parameter name=\"x\" type=\"uint8\"/><parameter name=\"y\" type=\"uint8\"/>", "");
  QueryModelPtr one = queryWith("<parameter name=\"x\" type=\"uint8\"/>", "");
  // The definition itself reads without complaint although zz is no uint8; the default is only
  // converted when a request needs it. Its row passes other=1 because an empty query string would
  // end earlier, with the message about no parameters.
  QueryModelPtr badDefault = queryWith("<parameter name=\"x\" type=\"uint8\" default=\"zz\"/>", "");
  QueryModelPtr withList =
      queryWith("<list name=\"l\"><parameter name=\"v\" type=\"uint8\"/></list>", "");
  QueryModelPtr withDefaults =
      queryWith("<parameter name=\"x\" type=\"uint8\" default=\"1\"/>", "");
  const struct {
    QueryModelPtr model;
    const char* query;
    int error;
    const char* message;
  } rows[] = {
      {one, "x=300", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>x</b> (=300) as type uint8"},
      {one, "x=0x10", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>x</b> (=0x10) as type uint8"},
      {two, "", Event::QUERY_MODEL_MISSING_PARAMETER,
       "No parameters specified for request <b>'q'</b>, although it requires 2 parameters"},
      {one, "", Event::QUERY_MODEL_MISSING_PARAMETER,
       "No parameters specified for request <b>'q'</b>, although it requires 1 parameter"},
      // Every request parameter counts, defaults or not.
      {withDefaults, "", Event::QUERY_MODEL_MISSING_PARAMETER,
       "No parameters specified for request <b>'q'</b>, although it requires 1 parameter"},
      {two, "x=1", Event::QUERY_MODEL_MISSING_PARAMETER,
       "Missing parameter <b>y</b> for request 'q'"},
      {badDefault, "other=1", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse default parameter <b>x</b> (=zz) as type uint8"},
      {withList, "l=1", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>l</b> (=1) as type list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    ASSERT_NE(row.model, nullptr);
    const Outcome outcome = parseAndEncode(row.model, row.query);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(outcome.message, row.message);
  }
  // A request without parameters takes an empty query string.
  QueryModelPtr none = queryWith("", "");
  ASSERT_NE(none, nullptr);
  const Outcome empty = parseAndEncode(none, "");
  // Needed beside the wire check, since a failure would leave the wire empty too.
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.wire, "");
}

// A JSON number is checked against a 32-bit range and then cut to the width of the parameter, so
// 300 (0x12c) becomes 2c and 4294967295 becomes ff. A JSON string takes the text path instead,
// where "300" is refused with the text form's error. A null member counts as missing.
TEST(QueryParserTest, JsonRequestsAndTheirFailures) {
  QueryModelPtr model = queryWith("<parameter name=\"x\" type=\"uint8\"/>", "");
  ASSERT_NE(model, nullptr);
  // A fraction is dropped, so 1.9 gives 01, but the range is checked before that: -0.5 is refused
  // for an unsigned type although it would truncate to 0. The type numbers in the messages are
  // jsoncpp's ValueType values: 0 null, 4 string, 6 array.
  const struct {
    const char* json;
    int error;           // 0: success
    const char* result;  // the wire for a success, else the message
  } rows[] = {
      {R"({"request":{"x":300}})", 0, "2c"},
      {R"({"request":{"x":1,"other":[1]}})", 0, "01"},
      {R"({"request":{"x":true}})", 0, "01"},
      {R"({"request":{"x":1.9}})", 0, "01"},
      {R"({"request":{"x":4294967295}})", 0, "ff"},
      {R"({"request":{"x":"7"}})", 0, "07"},
      {R"({"request":{"x":"300"}})", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>x</b> (=300) as type uint8"},
      {R"({"request":{"x":-1}})", Event::QUERY_JSON_PARSE_ERROR,
       "Could not parse -1 as a simpletype"},
      {R"({"request":{"x":4294967296}})", Event::QUERY_JSON_PARSE_ERROR,
       "Could not parse 4294967296 as a simpletype"},
      {R"({"request":{"x":-0.5}})", Event::QUERY_JSON_PARSE_ERROR,
       "Could not parse -0.5 as a simpletype"},
      {R"({"request":{"x":[]}})", Event::QUERY_JSON_PARSE_ERROR,
       "Could not parse [] as a simpletype"},
      {R"({"request":{"x":null}})", Event::QUERY_JSON_PARSE_ERROR,
       "missing parameter x in json input"},
      {R"({"request":{}})", Event::QUERY_JSON_PARSE_ERROR, "missing parameter x in json input"},
      {R"({"x":1})", Event::QUERY_JSON_PARSE_ERROR,
       "Could not find the key 'request' in the json request"},
      {R"([1])", Event::QUERY_JSON_PARSE_ERROR,
       "Could not find the key 'request' in the json request"},
      {R"("request")", Event::QUERY_JSON_PARSE_ERROR,
       "Could not find the key 'request' in the json request"},
      {R"({"request":[1]})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected \"request\": <json object> but got a value of type: 6"},
      {R"({"request":null})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected \"request\": <json object> but got a value of type: 0"},
      {R"({"request":"x"})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected \"request\": <json object> but got a value of type: 4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    // The extra x would turn the rows with a missing parameter into successes with wire 09 if the
    // parser fell back to it, so those rows also prove that the json document is the only source
    // of values.
    const Outcome outcome = parseAndEncode(model, jsonQuery(row.json) + "&x=9");  // x=9 is ignored
    EXPECT_EQ(outcome.ok, row.error == 0);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(row.error == 0 ? outcome.wire : outcome.message, row.result);
  }
}

// Signed types up to 32 bits share the int32 limits and unsigned ones the uint32 limits, whatever
// the width. For int8, 2147483647 (0x7fffffff) passes and leaves its low byte ff, while 2147483648
// is refused. Likewise uint16 takes 65536 (0x10000) and sends 0000.
TEST(QueryParserTest, JsonNumbersByType) {
  // The float and double rows expect integers on the wire, of four and eight bytes: 3.99 becomes
  // 3, and -1.5 becomes -1, which is all ones. 1e19 lies above the int64 maximum of about 9.22e18
  // and is still expected, as its unsigned 64-bit pattern. -2147483648.5 is refused although
  // truncation would bring it back into range.
  const struct {
    const char* type;
    const char* value;
    const char* wire;  // null: 2000063 "Could not parse <value> as a simpletype"
  } rows[] = {
      {"int8", "-3", "fd"},
      {"int8", "300", "2c"},
      {"int8", "-1.9", "ff"},
      {"int8", "2147483647", "ff"},
      {"int8", "2147483648", nullptr},
      {"int8", "-2147483649", nullptr},
      {"int8", "-2147483648.5", nullptr},
      {"int16", "65535", "ffff"},
      {"int32", "-2147483648", "80000000"},
      {"uint16", "65536", "0000"},
      {"uint32", "4294967295", "ffffffff"},
      {"uint32", "false", "00000000"},
      {"float", "3.99", "00000003"},
      {"float", "true", "00000001"},
      {"double", "-1.5", "ffffffffffffffff"},
      {"double", "1e19", "8ac7230489e80000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.value);
    QueryModelPtr model =
        queryWith(std::string("<parameter name=\"x\" type=\"") + row.type + "\"/>", "");
    ASSERT_NE(model, nullptr);
    const Outcome outcome =
        parseAndEncode(model, jsonQuery(std::string("{\"request\":{\"x\":") + row.value + "}}"));
    // A row without a wire expects a refusal whose message repeats the value just as it is written
    // in the table.
    if (row.wire != nullptr) {
      EXPECT_TRUE(outcome.ok) << outcome.message;
      EXPECT_EQ(outcome.wire, row.wire);
    } else {
      EXPECT_EQ(outcome.error, Event::QUERY_JSON_PARSE_ERROR);
      EXPECT_EQ(outcome.message, std::string("Could not parse ") + row.value + " as a simpletype");
    }
  }
  // A real too large for a float is accepted by the parse and refused by the encode.
  QueryModelPtr model = queryWith("<parameter name=\"x\" type=\"float\"/>", "");
  ASSERT_NE(model, nullptr);
  const Outcome huge = parseAndEncode(model, jsonQuery(R"({"request":{"x":1e300}})"));
  // Error 0 together with ok false places the refusal in the encode; a refused parse would have
  // set the error.
  EXPECT_EQ(huge.error, 0);
  EXPECT_FALSE(huge.ok);
}

// Raw values carry a two-byte length and lists a two-byte element count. The first row thus gives
// 0003 616263 for r, 0002 0aff for h, and 0002 07 09 for the two elements of l.
TEST(QueryParserTest, JsonRawAndListValues) {
  QueryModelPtr model = queryWith(
      "<parameter name=\"r\" type=\"raw\"/><parameter name=\"h\" type=\"raw\" "
      "representation=\"hex\"/>"
      "<list name=\"l\"><parameter name=\"v\" type=\"uint8\"/></list>",
      "");
  ASSERT_NE(model, nullptr);
  // A raw parameter takes only a JSON string, so 5 is refused, and "abc" fails as hex because
  // three digits do not make whole bytes. One bad element fails the whole request, even after a
  // good one. Type 1 in the message is jsoncpp's intValue.
  const struct {
    const char* json;
    int error;
    const char* result;
  } rows[] = {
      {R"({"request":{"r":"abc","h":"0aFF","l":[{"v":7},{"v":9}]}})", 0,
       "0003616263"
       "00020aff"
       "00020709"},
      {R"({"request":{"r":"","h":"","l":[]}})", 0,
       "0000"
       "0000"
       "0000"},
      {R"({"request":{"r":5,"h":"","l":[]}})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected a string type value bot got the value 5"},
      {R"({"request":{"r":"","h":"abc","l":[]}})", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>h</b> (=abc) as type raw"},
      {R"({"request":{"r":"","h":"","l":{}}})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected a json value of array type but got the following value {}"},
      {R"({"request":{"r":"","h":"","l":[5]}})", Event::QUERY_JSON_PARSE_ERROR,
       "Expected an object parameter but the parameter has type 1"},
      {R"({"request":{"r":"","h":"","l":[{"v":1},{}]}})", Event::QUERY_JSON_PARSE_ERROR,
       "missing parameter v in json input"},
      {R"({"request":{"r":"","h":"","l":[{"v":"x"}]}})", Event::QUERY_MODEL_PARAMETER_PARSE_ERROR,
       "Could not parse parameter <b>v</b> (=x) as type uint8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    const Outcome outcome = parseAndEncode(model, jsonQuery(row.json));
    EXPECT_EQ(outcome.ok, row.error == 0);
    EXPECT_EQ(outcome.error, row.error);
    EXPECT_EQ(row.error == 0 ? outcome.wire : outcome.message, row.result);
  }
  // Elements of a list whose elements hold no parameters accept any value.
  QueryModelPtr empty = queryWith("<list name=\"l\"/>", "");
  ASSERT_NE(empty, nullptr);
  // Only the count 0004 is sent, because elements without parameters add no bytes.
  const Outcome any = parseAndEncode(empty, jsonQuery(R"({"request":{"l":[1,"a",null,{}]}})"));
  EXPECT_TRUE(any.ok) << any.message;
  EXPECT_EQ(any.wire, "0004");
}

// The expected message is taken from jsoncpp at run time, so the test holds whatever wording the
// library uses.
TEST(QueryParserTest, InvalidJsonGivesTheReadersText) {
  QueryModelPtr model = queryWith("<parameter name=\"x\" type=\"uint8\"/>", "");
  ASSERT_NE(model, nullptr);
  // Nesting this deep exceeds jsoncpp's default stack limit and makes the reader throw instead of
  // returning false. The parser must turn that exception into an ordinary error carrying the same
  // text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  for (const std::string& text :
       {std::string("{\"request\":"), std::string("{'a':1}"), std::string(""), deep}) {
    // Shortened because the nested text is 10000 characters long.
    SCOPED_TRACE(text.substr(0, 20));
    // What a reader of the same settings says on its own.
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value ignored;
    std::string expected;
    try {
      EXPECT_FALSE(reader->parse(text.data(), text.data() + text.size(), &ignored, &expected));
    } catch (const std::exception& e) {
      expected = e.what();  // nesting beyond the reader's stack limit
    }
    // Without this, an empty expectation would match a parser that gave no message at all.
    ASSERT_FALSE(expected.empty());

    // Capturing has to begin before the parse, or the line it logs would be missed.
    test::ScopedCaptureLog log;
    const Outcome outcome = parseAndEncode(model, jsonQuery(text));
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, Event::QUERY_JSON_PARSE_ERROR);
    EXPECT_EQ(outcome.message, expected);
    EXPECT_TRUE(log->waitFor("error parsing json doc"));
  }
}

TEST(QueryParserTest, JsonHelperReadsTheWholeText) {
  Json::Value value;
  std::string errors;
  ASSERT_TRUE(JsonHelper::parse(R"({"a":[1,2.5,"x"]})", value, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(value["a"][2].asString(), "x");
  EXPECT_FALSE(JsonHelper::parse("{", value, errors));
  // The brace fills column 1, so the reader reports the missing member or closing brace at column
  // 2.
  EXPECT_NE(errors.find("Line 1, Column 2"), std::string::npos) << errors;
}

}  // namespace
}  // namespace trelk

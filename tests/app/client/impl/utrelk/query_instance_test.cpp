#include "app/client/impl/utrelk/query_instance.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/client/impl/utrelk/query_parser.h"
#include "query_test_support.h"
#include "support/run_program.h"
#include "support/test_certs.h"
#include "util/http_utils.h"

namespace trelk {
namespace {

// jq's compact output for the filter over the text, with the further options; "<jq failed>"
// when jq refuses the text.
std::string jq(const std::string& filter, const std::string& text,
               const std::string& option = "-c") {
  std::string output;
  if (test::runProgram({"jq", "-c", option, filter}, text, output) != 0) return "<jq failed>";
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// A call of all_types filled from JSON, with a response decoded from bytes.
class QueryInstanceJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = test::fixtureQuery("all_types");
    ASSERT_NE(model_, nullptr);
    QueryParser parser;
    int error = 0;
    std::string message;
    const std::string request =
        R"({"request":{"u8":200,"u16":2,"u32":4294967295,"i8":-3,"i16":-300,"i32":-70000,"f":1.5,"d":0.1,)"
        R"("raw":"a\"b","hex":"0aFF","list":[{"x":1,"empty":[]},{"x":2,"empty":[{}]}]}})";
    call_ = parser.parse("json=" + HttpUtils::urlencode(request), {}, model_, error, message);
    ASSERT_NE(call_, nullptr) << message;
  }

  void decodeResponse(const std::string& hex) {
    const std::vector<uint8_t> bytes = test::fromHex(hex);
    IBuffer in(bytes);
    ASSERT_TRUE(call_->response().decode(&in));
  }

  QueryModelPtr model_;
  QueryInstancePtr call_;
};

TEST_F(QueryInstanceJsonTest, BeforeADecodeTheResponseIsAnEmptyObject) {
  const std::string text = call_->toJSON();
  EXPECT_EQ(jq(".response", text), "{}");
  EXPECT_EQ(jq(".request | keys_unsorted", text),
            R"(["d","f","hex","i16","i32","i8","list","raw","u16","u32","u8"])");
}

TEST_F(QueryInstanceJsonTest, ValuesKeepTheirKindsAndMembersComeSorted) {
  decodeResponse(
      "fd"
      "0102"
      "80000000"
      "fd"
      "8000"
      "80000000"
      "ffffffff"
      "0000000000000003"
      "0003616263"
      "0002abcd"
      "0001"
      "07"
      "0000");
  const std::string text = call_->toJSON();
  // Sorted already: jq's sorted form is the document as written.
  const std::string sorted = jq(".", text, "-S");
  EXPECT_EQ(jq(".", text), sorted);
  EXPECT_EQ(
      sorted,
      R"({"request":{"d":0.1,"f":1.5,"hex":"0aff","i16":-300,"i32":-70000,"i8":-3,)"
      R"("list":[{"empty":[],"x":1},{"empty":[{}],"x":2}],"raw":"a\"b","u16":2,"u32":4294967295,"u8":200},)"
      R"("response":{"d":3,"f":4294967296,"hex":"abcd","i16":-32768,"i32":-2147483648,"i8":-3,)"
      R"("list":[{"empty":[],"x":7}],"raw":"abc","u16":258,"u32":2147483648,"u8":253}})");
  // Integers are integers, floats are reals, raw values are strings.
  EXPECT_EQ(jq("[.request.i8, .request.u32, .response.u8] | map(type)", text),
            R"(["number","number","number"])");
  EXPECT_EQ(jq(".response.hex | type", text), R"("string")");
}

TEST_F(QueryInstanceJsonTest, TheTextIsJsonCppsStyledTabIndentedForm) {
  const std::string text = call_->toJSON();
  ASSERT_EQ(text.substr(0, 2), "{\n");
  EXPECT_NE(text.find("\n\t\"request\" : \n\t{\n\t\t\"d\" : 0.10000000000000001,\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\n\t\t\"i8\" : -3,\n"), std::string::npos);
  EXPECT_NE(text.find("\n\t\t\"hex\" : \"0aff\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n\t\"response\" : {}\n}"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
}

TEST_F(QueryInstanceJsonTest, TextFormsOfTheFilledRequest) {
  std::vector<std::string> texts;
  for (const ParameterInstancePtr& value : call_->request().instances())
    texts.push_back(value->toString());
  ASSERT_EQ(texts.size(), 11u);
  EXPECT_EQ(texts[0], "200");
  EXPECT_EQ(texts[3], "-3");
  EXPECT_EQ(texts[6], "1.5");
  EXPECT_EQ(texts[7], "0.10000000000000001");
  EXPECT_EQ(texts[8], "a\"b");
  EXPECT_EQ(texts[9], "0aff");
  EXPECT_EQ(jq("map(.x)", texts[10]), "[1,2]");
  EXPECT_EQ(call_->request().find("i16")->toString(), "-300");
  EXPECT_EQ(call_->request().find("nothing"), nullptr);
}

}  // namespace
}  // namespace trelk

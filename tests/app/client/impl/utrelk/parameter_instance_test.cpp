// Covers parameter_instance.cpp, parameter_instance_simple.cpp, parameter_instance_raw.cpp,
// parameter_instance_list.cpp and parameter_instance_container.cpp: wire, text and JSON forms.
#include "app/client/impl/utrelk/parameter_instance.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.h>

#include "app/client/impl/utrelk/parameter_instance_list.h"
#include "app/client/impl/utrelk/parameter_instance_raw.h"
#include "app/client/impl/utrelk/query_instance.h"
#include "base/log.h"
#include "query_test_support.h"
#include "support/capture_log.h"
#include "support/run_program.h"
#include "support/test_certs.h"
#include "support/truncation.h"

namespace trelk {
namespace {

typedef std::vector<uint8_t> Bytes;
using test::fromHex;
using test::queryWith;
using test::toHex;

std::string hexOf(const Bytes& b) { return toHex(b.data(), b.size()); }

ParameterModelPtr modelOf(parameter_type_t type,
                          parameter_representation_t representation = REPRESENTATION_PLAIN) {
  auto model = std::make_shared<ParameterModel>();
  model->name = "x";
  model->type = type;
  model->representation = representation;
  return model;
}

// The value from its text, encoded alone; `ok` is the encode's result.
Bytes encodeText(parameter_type_t type, const std::string& text, bool& ok,
                 parameter_representation_t representation = REPRESENTATION_PLAIN) {
  ParameterInstancePtr value = ParameterInstance::create(modelOf(type, representation));
  EXPECT_TRUE(value->parse(text)) << text;
  OBufferOwner out(64);
  int error = 0;
  std::string message;
  ok = value->encode(&out, error, message);
  return out.toVector();
}

// The text form of the value the bytes decode to; "<short>" when they do not.
std::string decodeText(parameter_type_t type, const Bytes& bytes,
                       parameter_representation_t representation = REPRESENTATION_PLAIN) {
  ParameterInstancePtr value = ParameterInstance::create(modelOf(type, representation));
  IBuffer in(bytes);
  if (!value->decode(&in)) return "<short>";
  EXPECT_EQ(in.free(), 0u);
  return value->toString();
}

// The response the bytes decode to, as compact JSON; "<short>" when they do not decode.
std::string decodedResponse(const QueryModelPtr& model, const std::string& hex) {
  const Bytes bytes = fromHex(hex);
  ResponseInstance response(&model->response);
  IBuffer in(bytes);
  if (!response.decode(&in)) return "<short>";
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  return Json::writeString(compact, response.toJSON());
}

// Wire form of single values. `reference` is a python3 struct expression for the same bytes:
// the integer part of the number modulo 2^width, packed big-endian.
struct WireRow {
  parameter_type_t type;
  const char* text;
  const char* hex;
  const char* reference;
  const char* decodedText;  // what the bytes read back as
};

const WireRow kWireRows[] = {
    {PARAMETER_UINT8, "200", "c8", "struct.pack('>B', 200)", "200"},
    {PARAMETER_UINT16, "258", "0102", "struct.pack('>H', 258)", "258"},
    {PARAMETER_UINT32, "4294967295", "ffffffff", "struct.pack('>I', 4294967295)", "4294967295"},
    {PARAMETER_INT8, "-3", "fd", "struct.pack('>b', -3)", "-3"},
    {PARAMETER_INT16, "-2", "fffe", "struct.pack('>h', -2)", "-2"},
    {PARAMETER_INT32, "-2147483648", "80000000", "struct.pack('>i', -2147483648)", "-2147483648"},
    {PARAMETER_FLOAT, "3.99", "00000003", "struct.pack('>I', int(3.99) % 2**32)", "3"},
    {PARAMETER_FLOAT, "2.9", "00000002", "struct.pack('>I', int(2.9) % 2**32)", "2"},
    {PARAMETER_FLOAT, "-1.5", "ffffffff", "struct.pack('>I', int(-1.5) % 2**32)", "4.2949673e+09"},
    {PARAMETER_FLOAT, "1e10", "540be400", "struct.pack('>I', int(1e10) % 2**32)", "1.41006541e+09"},
    {PARAMETER_DOUBLE, "9223372036854777856", "8000000000000800",
     "struct.pack('>Q', int(2**63 + 2048) % 2**64)", "9.2233720368547779e+18"},
    {PARAMETER_DOUBLE, "-1.5", "ffffffffffffffff", "struct.pack('>Q', int(-1.5) % 2**64)",
     "1.8446744073709552e+19"},
    {PARAMETER_DOUBLE, "-9223372036854775808", "8000000000000000",
     "struct.pack('>Q', int(-2**63) % 2**64)", "9.2233720368547758e+18"},
    {PARAMETER_DOUBLE, "123456.75", "000000000001e240", "struct.pack('>Q', int(123456.75) % 2**64)",
     "123456"},
    {PARAMETER_RAW, "abc", "0003616263", "struct.pack('>H', 3) + b'abc'", "abc"},
    {PARAMETER_RAW, "", "0000", "struct.pack('>H', 0)", ""},
};

TEST(ParameterInstanceTest, WireFormOfEveryTypeMatchesTheGoldenBytesAndPythonStruct) {
  std::string script = "import struct\n";
  for (const WireRow& row : kWireRows)
    script += std::string("print((") + row.reference + ").hex())\n";
  std::string reference;
  ASSERT_EQ(test::runProgram({"python3", "-c", script}, "", reference), 0);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = reference.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(reference.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), std::size(kWireRows));
  for (size_t i = 0; i < lines.size(); ++i) {
    const WireRow& row = kWireRows[i];
    SCOPED_TRACE(std::string(parameterTypeToString(row.type)) + " " + row.text);
    bool ok = false;
    EXPECT_EQ(hexOf(encodeText(row.type, row.text, ok)), row.hex);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines[i], row.hex);
    EXPECT_EQ(decodeText(row.type, fromHex(row.hex)), row.decodedText);
  }
}

TEST(ParameterInstanceTest, NumbersWithoutAnIntegerFormFailTheEncode) {
  const struct {
    parameter_type_t type;
    const char* text;
  } rows[] = {
      {PARAMETER_FLOAT, "nan"},
      {PARAMETER_FLOAT, "inf"},
      {PARAMETER_FLOAT, "-infinity"},
      {PARAMETER_FLOAT, "1e19"},
      {PARAMETER_FLOAT, "-1e19"},
      {PARAMETER_FLOAT, "9223372036854775808"},
      {PARAMETER_DOUBLE, "NaN"},
      {PARAMETER_DOUBLE, "-inf"},
      {PARAMETER_DOUBLE, "18446744073709551616"},
      {PARAMETER_DOUBLE, "1e300"},
      {PARAMETER_DOUBLE, "-9223372036854777856"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    test::ScopedCaptureLog log;
    bool ok = true;
    EXPECT_TRUE(encodeText(row.type, row.text, ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log->waitFor("of parameter x has no integer form to send"));
  }
  // The largest values that have one.
  bool ok = false;
  EXPECT_EQ(hexOf(encodeText(PARAMETER_DOUBLE, "18446744073709549568", ok)), "fffffffffffff800");
  EXPECT_TRUE(ok);
  EXPECT_EQ(hexOf(encodeText(PARAMETER_FLOAT, "9223371487098961920", ok)), "00000000");
  EXPECT_TRUE(ok);
}

TEST(ParameterInstanceTest, HexRawKeepsTheStreamExtractionReading) {
  const struct {
    const char* text;
    bool ok;
    const char* bytes;
  } rows[] = {
      {"0aFF", true, "0aff"}, {"", true, ""},     {"abc", false, ""}, {"1g", true, "01"},
      {"g1", true, "00"},     {"-1", true, "ff"}, {" f", true, "0f"}, {"0x", true, "00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ParameterInstanceRaw raw(modelOf(PARAMETER_RAW, REPRESENTATION_HEX));
    EXPECT_EQ(raw.parse(std::string(row.text)), row.ok);
    EXPECT_EQ(hexOf(raw.bytes()), row.bytes);
    EXPECT_EQ(raw.toString(), row.bytes);  // lower-case pairs
  }
  ParameterInstanceRaw longest(modelOf(PARAMETER_RAW, REPRESENTATION_HEX));
  EXPECT_TRUE(longest.parse(std::string(2 * kMaxRawLength, 'a')));
  EXPECT_EQ(longest.bytes().size(), kMaxRawLength);
  EXPECT_FALSE(longest.parse(std::string(2 * kMaxRawLength + 2, 'a')));
  EXPECT_EQ(longest.bytes().size(), kMaxRawLength);

  ParameterInstanceRaw plain(modelOf(PARAMETER_RAW));
  EXPECT_TRUE(plain.parse(std::string(kMaxRawLength, 'p')));
  EXPECT_FALSE(plain.parse(std::string(kMaxRawLength + 1, 'p')));
  EXPECT_EQ(plain.bytes().size(), kMaxRawLength);
  const std::string withZero("a\0b", 3);
  EXPECT_TRUE(plain.parse(withZero));
  EXPECT_EQ(plain.toString(), withZero);
}

TEST(ParameterInstanceTest, TextParseChecksSyntaxAndRange) {
  const struct {
    parameter_type_t type;
    const char* text;
    const char* printed;  // null: the parse fails
  } rows[] = {
      {PARAMETER_UINT8, "256", nullptr},
      {PARAMETER_UINT8, "255", "255"},
      {PARAMETER_UINT8, "+5", "5"},
      {PARAMETER_UINT8, "-0", "0"},
      {PARAMETER_UINT8, " 5", nullptr},
      {PARAMETER_UINT8, "5 ", nullptr},
      {PARAMETER_UINT8, "", nullptr},
      {PARAMETER_UINT8, "1.0", nullptr},
      {PARAMETER_UINT16, "-1", nullptr},
      {PARAMETER_UINT16, "65535", "65535"},
      {PARAMETER_UINT32, "4294967295", "4294967295"},
      {PARAMETER_UINT32, "4294967296", nullptr},
      {PARAMETER_INT8, "-128", "-128"},
      {PARAMETER_INT8, "-129", nullptr},
      {PARAMETER_INT8, "128", nullptr},
      {PARAMETER_INT16, "-32768", "-32768"},
      {PARAMETER_INT32, "0x10", nullptr},
      {PARAMETER_INT32, "2147483648", nullptr},
      {PARAMETER_INT32, "-2147483648", "-2147483648"},
      {PARAMETER_INT32, "99999999999999999999", nullptr},
      {PARAMETER_FLOAT, "0.1", "0.100000001"},
      {PARAMETER_FLOAT, "1.5", "1.5"},
      {PARAMETER_FLOAT, "-2.5e3", "-2500"},
      {PARAMETER_FLOAT, "1e", nullptr},
      {PARAMETER_FLOAT, "1e+", nullptr},
      {PARAMETER_FLOAT, "1.5-", nullptr},
      {PARAMETER_FLOAT, "abc", nullptr},
      {PARAMETER_FLOAT, "INF", "inf"},
      {PARAMETER_DOUBLE, "0.1", "0.10000000000000001"},
      {PARAMETER_DOUBLE, "-Infinity", "-inf"},
      {PARAMETER_DOUBLE, "1,5", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(parameterTypeToString(row.type)) + " '" + row.text + "'");
    test::ScopedCaptureLog log;
    ParameterInstancePtr value = ParameterInstance::create(modelOf(row.type));
    ASSERT_TRUE(value->parse("7"));
    EXPECT_EQ(value->parse(std::string(row.text)), row.printed != nullptr);
    if (row.printed != nullptr) {
      EXPECT_EQ(value->toString(), row.printed);
    } else {
      EXPECT_EQ(value->toString(), "7");  // unchanged
      EXPECT_TRUE(
          log->waitFor(std::string("Could not parse value ") + row.text + " for parameter x: "));
    }
  }
}

TEST(ParameterInstanceTest, RequestStartsWithTheQueryId) {
  QueryModelPtr model = queryWith("<parameter name=\"v\" type=\"uint16\"/>", "", 16909060);
  ASSERT_NE(model, nullptr);
  QueryInstance call(model);
  auto value = ParameterInstance::create(model->request.parameters[0]);
  ASSERT_TRUE(value->parse("258"));
  call.request().append(value);
  bool ok = false;
  EXPECT_EQ(hexOf(test::encodedRequest(call, ok)), "010203040102");
  EXPECT_TRUE(ok);

  // Decoded back by a request over the same model; another id is refused.
  const Bytes wire = fromHex("010203040102");
  RequestInstance again(&model->request);
  IBuffer in(wire);
  ASSERT_TRUE(again.decode(&in));
  ASSERT_EQ(again.instances().size(), 1u);
  EXPECT_EQ(again.instances()[0]->toString(), "258");

  test::ScopedCaptureLog log;
  const Bytes otherId = fromHex("010203050102");
  RequestInstance other(&model->request);
  IBuffer otherIn(otherId);
  EXPECT_FALSE(other.decode(&otherIn));
  EXPECT_TRUE(log->waitFor("Decoded id does not match meta definition"));
  const Bytes shortId = fromHex("010203");
  IBuffer shortIn(shortId);
  EXPECT_FALSE(other.decode(&shortIn));
  EXPECT_TRUE(log->waitFor("Could not decode request id"));
}

TEST(ParameterInstanceTest, ARequestThatDoesNotFitFailsToEncode) {
  QueryModelPtr model =
      queryWith("<parameter name=\"v\" type=\"uint32\"/><parameter name=\"r\" type=\"raw\"/>", "");
  ASSERT_NE(model, nullptr);
  QueryInstance call(model);
  for (const auto& parameter : model->request.parameters) {
    auto value = ParameterInstance::create(parameter);
    ASSERT_TRUE(value->parse("12"));
    call.request().append(value);
  }
  // id 4 + uint32 4 + raw 2 + 2 = 12 bytes.
  for (size_t capacity = 0; capacity <= 12; ++capacity) {
    SCOPED_TRACE(capacity);
    test::ScopedCaptureLog log;
    bool ok = false;
    (void)test::encodedRequest(call, ok, capacity);
    EXPECT_EQ(ok, capacity == 12);
    ASSERT_TRUE(log->flush());
    EXPECT_EQ(log->hasNow("Insufficient buffer space"), capacity < 4);
  }
}

TEST(ParameterInstanceTest, ListsCountTheirElements) {
  QueryModelPtr model =
      queryWith("", "<list name=\"l\"><parameter name=\"v\" type=\"uint8\"/></list>");
  ASSERT_NE(model, nullptr);
  ParameterInstanceList list(model->response.parameters[0]);
  for (const char* v : {"7", "9"}) {
    auto element =
        ParameterInstance::create(model->response.parameters[0]->elementParameters->parameters[0]);
    ASSERT_TRUE(element->parse(std::string(v)));
    list.appendElement().append(element);
  }
  OBufferOwner out(16);
  int error = 0;
  std::string message;
  ASSERT_TRUE(list.encode(&out, error, message));
  EXPECT_EQ(hexOf(out.toVector()), "00020709");
  EXPECT_EQ(list.toString(), "[\n\t{\n\t\t\"v\" : 7\n\t},\n\t{\n\t\t\"v\" : 9\n\t}\n]");
  EXPECT_FALSE(list.parse(std::string("[]")));

  EXPECT_EQ(decodedResponse(model, "00020709"), "{\"l\":[{\"v\":7},{\"v\":9}]}");
  EXPECT_EQ(decodedResponse(model, "0000"), "{\"l\":[]}");
}

TEST(ParameterInstanceTest, AListOfMoreElementsThanTheCountHoldsFailsToEncode) {
  QueryModelPtr model = queryWith("", "<list name=\"l\"/>");
  ASSERT_NE(model, nullptr);
  ParameterInstanceList list(model->response.parameters[0]);
  for (size_t i = 0; i < kMaxListElements; ++i) list.appendElement();
  OBufferOwner out(4);
  int error = 0;
  std::string message;
  ASSERT_TRUE(list.encode(&out, error, message));
  EXPECT_EQ(hexOf(out.toVector()), "ffff");
  list.appendElement();
  OBufferOwner again(4);
  test::ScopedCaptureLog log;
  EXPECT_FALSE(list.encode(&again, error, message));
  EXPECT_EQ(again.used(), 0u);
  EXPECT_TRUE(log->waitFor("List l has 65536 elements, more than 65535"));
}

TEST(ParameterInstanceTest, EmptyElementsOfOneReplyAreBounded) {
  // Elements without parameters take no bytes: two bytes of count make 65535 of them.
  QueryModelPtr model = queryWith("", "<list name=\"outer\"><list name=\"inner\"/></list>");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(decodedResponse(model, "0001ffff").size(),
            std::string("{\"outer\":[{\"inner\":[]}]}").size() + 65535 * 3 - 1);
  test::ScopedCaptureLog log;
  EXPECT_EQ(decodedResponse(model, "0002ffff0001"), "<short>");
  EXPECT_TRUE(log->waitFor("Too many empty list elements in one reply (list inner)"));
  // Elements that hold parameters are bounded by the reply's length alone.
  QueryModelPtr bytes = queryWith("",
                                  "<list name=\"l\"><parameter name=\"v\" type=\"uint8\"/></list>"
                                  "<list name=\"m\"><parameter name=\"v\" type=\"uint8\"/></list>");
  ASSERT_NE(bytes, nullptr);
  const std::string full = "ffff" + std::string(2 * 65535, '0');
  EXPECT_NE(decodedResponse(bytes, full + full), "<short>");
}

TEST(ParameterInstanceTest, AResponseCutAnywhereFailsAndTrailingBytesAreIgnored) {
  QueryModelPtr model = test::fixtureQuery("all_types");
  ASSERT_NE(model, nullptr);
  // u8 u16 u32 i8 i16 i32 float double raw hex list(x, empty)
  const std::string whole =
      "01"
      "0203"
      "04050607"
      "f8"
      "fff7"
      "fffffff6"
      "0000000b"
      "000000000000000c"
      "0002"
      "6869"
      "0001"
      "ab"
      "0001"
      "0d"
      "0000";
  EXPECT_EQ(decodedResponse(model, whole + "deadbeef"), decodedResponse(model, whole));
  EXPECT_EQ(
      decodedResponse(model, whole),
      "{\"d\":12.0,\"f\":11.0,\"hex\":\"ab\",\"i16\":-9,\"i32\":-10,\"i8\":-8,"
      "\"list\":[{\"empty\":[],\"x\":13}],\"raw\":\"hi\",\"u16\":515,\"u32\":67438087,\"u8\":1}");
  test::expectEveryPrefixFails(
      fromHex(whole),
      [&model](const IBuffer& in) {
        ResponseInstance response(&model->response);
        return response.decode(const_cast<IBuffer*>(&in));
      },
      [](size_t) { return test::kAnyPosition; });
}

TEST(ParameterInstanceTest, DecodedResponseParametersAreTraced) {
  QueryModelPtr model =
      queryWith("", "<parameter name=\"v\" type=\"int8\"/><parameter name=\"r\" type=\"raw\"/>");
  ASSERT_NE(model, nullptr);
  test::ScopedCaptureLog log;
  (void)Log::enableEnum(Log::MICROPROTO, LogMask::TRACE, __FILE__, __LINE__);
  EXPECT_NE(decodedResponse(model, "fd0002686a"), "<short>");
  EXPECT_TRUE(log->waitFor("Decoded response parameter 'v' => [-3]"));
  EXPECT_TRUE(log->waitFor("Decoded response parameter 'r' => [\"hj\"]"));
}

}  // namespace
}  // namespace trelk

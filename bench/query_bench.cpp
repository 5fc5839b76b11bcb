// Device calls of a 10-parameter query per second: the parse of a JSON request from its query
// string with the encode of the request, and the decode of a response with its JSON text. Beside
// them, in the same run, JsonCpp alone: a parse of the same request text and a write of the same
// result value, the least the JSON side of a call costs.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/writer.h>

#include "app/client/impl/utrelk/query_model_factory.h"
#include "app/client/impl/utrelk/query_parser.h"
#include "util/buffer.h"
#include "util/http_utils.h"

namespace {

const char* const kParameters =
    "<parameter name=\"u8\" type=\"uint8\"/><parameter name=\"u16\" type=\"uint16\"/>"
    "<parameter name=\"u32\" type=\"uint32\"/><parameter name=\"i8\" type=\"int8\"/>"
    "<parameter name=\"i16\" type=\"int16\"/><parameter name=\"i32\" type=\"int32\"/>"
    "<parameter name=\"f\" type=\"float\"/><parameter name=\"d\" type=\"double\"/>"
    "<parameter name=\"raw\" type=\"raw\"/><parameter name=\"hex\" type=\"raw\" "
    "representation=\"hex\"/>";

const char* const kRequest =
    R"({"request":{"u8":200,"u16":2000,"u32":4000000000,"i8":-3,"i16":-300,"i32":-70000,"f":1.5,"d":12345.5,)"
    R"("raw":"device-name","hex":"0a0b0c0d0e0f"}})";

trelk::QueryModelPtr model() {
  static const trelk::QueryMapPtr queries = [] {
    trelk::FormattedErrorHandler handler;
    int error = 0;
    const std::string xml = std::string("<utrelk_queries><query id=\"9\" name=\"ten\"><request>") +
                            kParameters + "</request><response>" + kParameters +
                            "</response></query></utrelk_queries>";
    return trelk::QueryModelFactory(&handler, xml).findAll(error);
  }();
  return queries->at("ten");
}

// The response bytes: the request's parameters as the device would echo them.
std::vector<uint8_t> responseBytes() {
  trelk::QueryParser parser;
  int error = 0;
  std::string message;
  auto call = parser.parse("json=" + HttpUtils::urlencode(kRequest), {}, model(), error, message);
  trelk::OBufferOwner out(1500);
  if (call == nullptr || !call->request().encodeParameters(&out, error, message)) return {};
  return out.toVector();
}

void BM_ParseJsonRequestAndEncode(benchmark::State& state) {
  const std::string query = "json=" + HttpUtils::urlencode(kRequest);
  const trelk::QueryModelPtr m = model();
  trelk::QueryParser parser;
  for (auto _ : state) {
    int error = 0;
    std::string message;
    trelk::QueryInstancePtr call = parser.parse(query, {}, m, error, message);
    trelk::OBufferOwner out(1500);
    benchmark::DoNotOptimize(call != nullptr && call->request().encode(&out, error, message));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJsonRequestAndEncode);

void BM_JsonCppParseOfTheRequest(benchmark::State& state) {
  const std::string text = kRequest;
  Json::CharReaderBuilder builder;
  for (auto _ : state) {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    benchmark::DoNotOptimize(reader->parse(text.data(), text.data() + text.size(), &root, &errors));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonCppParseOfTheRequest);

void BM_DecodeResponseAndToJson(benchmark::State& state) {
  const std::vector<uint8_t> bytes = responseBytes();
  const trelk::QueryModelPtr m = model();
  for (auto _ : state) {
    trelk::QueryInstance call(m);
    trelk::IBuffer in(bytes);
    benchmark::DoNotOptimize(call.response().decode(&in));
    benchmark::DoNotOptimize(call.toJSON());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeResponseAndToJson);

void BM_JsonCppWriteOfTheResult(benchmark::State& state) {
  // The same document the call writes, built once.
  const std::vector<uint8_t> bytes = responseBytes();
  trelk::QueryInstance call(model());
  trelk::IBuffer in(bytes);
  if (!call.response().decode(&in)) state.SkipWithError("response does not decode");
  Json::Value root;
  root["request"] = call.request().toJSON();
  root["response"] = call.response().toJSON();
  for (auto _ : state) {
    std::ostringstream out;
    out << root;
    benchmark::DoNotOptimize(out.str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonCppWriteOfTheResult);

}  // namespace

BENCHMARK_MAIN();

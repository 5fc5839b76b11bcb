// Device URLs: the input as a query string and as the "json" request of a query of every type,
// then the request's encode. Property: a request that encodes decodes again from exactly the bytes
// written.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "app/client/impl/utrelk/query_parser.h"
#include "query_models.h"
#include "util/buffer.h"

namespace {

void parseAndEncode(const std::string& queryString,
                    const std::map<std::string, std::string>& given) {
  const trelk::QueryModelPtr model = trelk::fuzz::fuzzQuery("all");
  trelk::QueryParser parser;
  int error = 0;
  std::string message;
  trelk::QueryInstancePtr call = parser.parse(queryString, given, model, error, message);
  if (call == nullptr) {
    if (error == 0 || message.empty()) __builtin_trap();
    return;
  }
  trelk::OBufferOwner out(1500);
  if (!call->request().encode(&out, error, message)) return;
  const std::vector<uint8_t> wire = out.toVector();
  trelk::RequestInstance again(&model->request);
  trelk::IBuffer in(wire);
  if (!again.decode(&in) || in.free() != 0) __builtin_trap();
  (void)call->toJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  parseAndEncode(text, {});
  parseAndEncode("", {{"json", text}});
  return 0;
}

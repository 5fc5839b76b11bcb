// Device replies: arbitrary bytes decoded as the response of a query of every type, then written
// as JSON. Properties: the JSON text reads back; for a query without floating types the values
// encode to exactly the bytes they were read from.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/client/impl/utrelk/json_helper.h"
#include "app/client/impl/utrelk/query_instance.h"
#include "query_models.h"
#include "util/buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    trelk::QueryInstance call(trelk::fuzz::fuzzQuery("all"));
    trelk::IBuffer in(data, size);
    if (call.response().decode(&in)) {
      Json::Value back;
      std::string errors;
      if (!trelk::JsonHelper::parse(call.toJSON(), back, errors)) __builtin_trap();
    }
  }
  trelk::QueryInstance exact(trelk::fuzz::fuzzQuery("exact"));
  trelk::IBuffer in(data, size);
  if (!exact.response().decode(&in)) return 0;
  const size_t consumed = in.used();
  trelk::OBufferOwner out(consumed);
  int error = 0;
  std::string message;
  if (!exact.response().encode(&out, error, message) || out.used() != consumed ||
      std::memcmp(out.start(), data, consumed) != 0) {
    __builtin_trap();
  }
  return 0;
}

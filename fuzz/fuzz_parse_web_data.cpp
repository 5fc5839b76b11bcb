// Form bodies posted to the web UI, under each content type the parser knows; the first byte
// picks the type (and for multipart whether the boundary is quoted).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "util/http_utils.h"
#include "util/parse_web_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {
      "multipart/form-data; boundary=XyZ",
      "multipart/form-data; boundary=\"XyZ\"",
      "application/x-www-form-urlencoded",
      "text/plain",
  };
  const std::string contentType = kTypes[data[0] % 4];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  ParseWebData::FormFields fields;
  if (!ParseWebData::parse_post_data(body, contentType, fields)) __builtin_trap();
  std::map<std::string, std::string> pairs;
  HttpUtils::parsePostData(body, contentType, pairs);
  return 0;
}

// URL texts from links, redirects and configuration: splitting, percent-decoding and query strings.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "util/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the split flags, the rest is the text.
  const int flags = data[0] & 0x1F;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string prefix, host, path, parameters, fragment;
  unsigned short port = 0;
  if (HttpUtils::splitUrl(text, &prefix, &host, &port, &path, &parameters, &fragment, flags)) {
    HttpUtils::makeUrl(prefix, host, port, path, parameters, fragment);
  }
  HttpUtils::splitUrl(text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, flags);
  std::string out;
  HttpUtils::extractPathFromUrl(text, out, (flags & 1) != 0);
  HttpUtils::extractBasePartFromUrl(text, out);
  HttpUtils::mergeQueryString(text, parameters, out);

  std::string decoded;
  if (HttpUtils::urldecode(text, decoded)) {
    // Encoding what decoded gives text that decodes back to it.
    std::string again;
    if (!HttpUtils::urldecode(HttpUtils::urlencode(decoded), again) || again != decoded) __builtin_trap();
  }
  std::map<std::string, std::string> query;
  HttpUtils::parseQueryString(text, query, true);
  HttpUtils::parseQueryString(text, query, false);
  return 0;
}

// Web UI request contexts from any URL, form body and content type. Input: a flags byte (bit 0
// hosted, bit 1 POST), then the URL, a NUL, the content type, a NUL and the body.
// Checked: a hosted request has "_hosted_plugin" = "1"; a kept callback is a script name; the
// URL comes back unchanged without a web UI session; masking a URL twice changes nothing more;
// the JSON of the parameters and of an error carries no markup characters.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "app/client/api/core/api_post_data_receiver.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "support/configuration_access.h"
#include "util/data_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool located = (trelk::test::ConfigurationAccess::markLocated(), true);
  (void)located;
  if (size < 1) return 0;
  const bool hosted = data[0] & 1;
  const bool isPost = data[0] & 2;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t first = rest.find('\0');
  const std::string url = rest.substr(0, first);
  std::string contentType;
  std::string body;
  if (first != std::string::npos) {
    const size_t second = rest.find('\0', first + 1);
    contentType = rest.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) body = rest.substr(second + 1);
  }

  trelk::ApiPostDataReceiver receiver(body, contentType, isPost);
  boost::shared_ptr<DataChunk> chunk;
  trelk::MagicContext ctx(url, chunk, &receiver, nullptr, hosted);
  trelk::MagicParameters& params = ctx.params();
  if (hosted && params.get("_hosted_plugin") != "1") __builtin_trap();
  std::string callback;
  if (params.get("callback", callback) && !trelk::MagicContextImpl::isScriptNamePath(callback)) __builtin_trap();
  std::string id;
  if (!ctx.getSessionId(id) && ctx.getUrl() != url) __builtin_trap();
  const std::string masked = trelk::MagicParameters::maskedUrl(url);
  if (trelk::MagicParameters::maskedUrl(masked) != masked) __builtin_trap();
  (void)trelk::MagicContext::magicPrefix(url);

  Json::Value all(Json::objectValue);
  for (const auto& entry : params.getSimpleParameters()) all[entry.first] = entry.second;
  if (trelk::MagicJson::write(all).find_first_of("<>&") != std::string::npos) __builtin_trap();
  const Json::Value error = ctx.handleErrorJson(2000002, url, "(undefined)", url);
  if (trelk::MagicJson::write(error).find_first_of("<>&") != std::string::npos) __builtin_trap();
  return 0;
}

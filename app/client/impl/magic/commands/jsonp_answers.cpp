#include "app/client/impl/magic/commands/jsonp_answers.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_parameters.h"

namespace trelk {

namespace {
constexpr const char* kCallback = "callback";
constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html";
}  // namespace

void answerJsonp(MagicContext& ctx, const std::string& body) {
  std::string callback;
  (void)ctx.params().get(kCallback, callback);
  (void)ctx.writeDocument(callback + body, kHtml);
  ctx.setMimeType(kJson);
}

void answerJsonpMember(MagicContext& ctx, const std::string& name, const std::string& value) {
  answerJsonp(ctx, "({ " + MagicJson::quote(name) + ": " + MagicJson::quote(value) + " })");
}

}  // namespace trelk

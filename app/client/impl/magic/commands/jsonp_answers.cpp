#include "app/client/impl/magic/commands/jsonp_answers.h"

#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_json.h"
#include "app/client/impl/magic/magic_parameters.h"

namespace trelk {

namespace {
constexpr const char* kCallback = "callback";
constexpr const char* kHtml = "text/html";

// The request context keeps a callback only when it is a script name, never an empty one.
std::string callbackOf(MagicContext& ctx) {
  std::string callback;
  (void)ctx.params().get(kCallback, callback);
  return callback;
}
}  // namespace

void setJsonpMimeType(MagicContext& ctx, const char* plain) {
  ctx.setMimeType(callbackOf(ctx).empty() ? plain : kJsonpScriptMimeType);
}

void answerJsonp(MagicContext& ctx, const std::string& body, const char* plain) {
  (void)ctx.writeDocument(callbackOf(ctx) + body, kHtml);
  setJsonpMimeType(ctx, plain);
}

void answerJsonpMember(MagicContext& ctx, const std::string& name, const std::string& value) {
  answerJsonp(ctx, "({ " + MagicJson::quote(name) + ": " + MagicJson::quote(value) + " })");
}

}  // namespace trelk

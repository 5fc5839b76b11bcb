#pragma once
// The hand-formatted JSONP answers of the web UI commands: the "callback" parameter (empty when
// absent) followed by a fixed text, handed over as text/html and then sent as application/json.
#include <string>

namespace trelk {

class MagicContext;

// callback + `body`.
void answerJsonp(MagicContext& ctx, const std::string& body);
// callback + "({ \"<name>\": " + `value` as a JSON string + " })".
void answerJsonpMember(MagicContext& ctx, const std::string& name, const std::string& value);

}  // namespace trelk

#pragma once
// The hand-formatted JSONP answers of the web UI commands: the "callback" parameter (empty when
// absent) followed by a fixed text, handed over as text/html and then sent with the type below.
//
// An answer to a request that names a callback is script for a `<script src>` tag, so it goes out
// as "application/javascript": under "X-Content-Type-Options: nosniff" a browser runs only a
// script type. Without a callback the answer keeps its command's own type (`plain`).
#include <string>

namespace trelk {

class MagicContext;

constexpr const char* kJsonMimeType = "application/json";
constexpr const char* kJsonpScriptMimeType = "application/javascript";

// Sets the answer's type once its text is handed over: script with a callback, else `plain`.
void setJsonpMimeType(MagicContext& ctx, const char* plain = kJsonMimeType);
// callback + `body`, typed by setJsonpMimeType.
void answerJsonp(MagicContext& ctx, const std::string& body, const char* plain = kJsonMimeType);
// callback + "({ \"<name>\": " + `value` as a JSON string + " })".
void answerJsonpMember(MagicContext& ctx, const std::string& name, const std::string& value);

}  // namespace trelk

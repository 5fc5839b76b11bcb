#pragma once
// String helpers shared across the engine.
#include <string>
#include <vector>

namespace trelk {

// Replaces every occurrence of `from` (left to right, never re-scanning inserted text); true when
// something was replaced. An empty `from` replaces nothing.
bool replace(std::string& s, const std::string& from, const std::string& to);
// True only when `s` is strictly longer than `suffix` and ends with it.
bool endsWith(const std::string& s, const std::string& suffix);
// `s` without the leading and trailing characters that are in `chars`.
std::string strip(const std::string& s, const std::string& chars);
// Appends the non-empty pieces of `s` between separator characters to `tokens`.
void tokenize(const std::string& s, const std::string& separators, std::vector<std::string>& tokens);
// The file name's extension without the dot; empty when shorter than one character after the dot.
std::string extractExtension(const std::string& path);
// The text with &, <, >, " and ' written as character references: outside text placed in HTML
// shows as text and never becomes markup, in element content and in quoted attributes alike.
std::string htmlEscape(const std::string& text);
// True when `text` holds a byte below 0x20 or DEL (0x7f).
bool hasControlByte(const std::string& text);
// The text with each such byte written as "\\n", "\\r", "\\t" or "\\xHH" (lower-case hex),
// everything else unchanged: outside text that must stay on one line of a log.
std::string escapeControlBytes(const std::string& text);

}  // namespace trelk

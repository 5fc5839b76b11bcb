#include "base/text_helpers.h"

namespace trelk {

namespace {
// Locale-independent on purpose: key, module and host names must not change with the user's locale.
char upperPosix(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerPosix(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string to_uppercase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = upperPosix(c);
  return out;
}

std::string to_lowercase(const std::string& text) {
  std::string out(text);
  for (char& c : out) c = lowerPosix(c);
  return out;
}

const char* nameOnly(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

void setThreadName(const std::string&, const char*, int) {}

}  // namespace trelk

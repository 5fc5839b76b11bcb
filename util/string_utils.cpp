#include "util/string_utils.h"

#include <algorithm>
#include <cstring>

#include <boost/filesystem/path.hpp>

namespace trelk {

bool replace(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return false;
  bool replaced = false;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
    replaced = true;
  }
  return replaced;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string strip(const std::string& s, const std::string& chars) {
  if (chars.empty()) return s;
  size_t first = s.find_first_not_of(chars);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

void tokenize(const std::string& s, const std::string& separators, std::vector<std::string>& tokens) {
  // The separator set ends at its first NUL character.
  const std::string seps(separators.c_str());
  size_t start = 0;
  while (start < s.size()) {
    size_t end = seps.empty() ? std::string::npos : s.find_first_of(seps, start);
    if (end == std::string::npos) end = s.size();
    if (end > start) tokens.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::string extractExtension(const std::string& path) {
  std::string ext = boost::filesystem::path(path).extension().string();
  return ext.size() < 2 ? std::string() : ext.substr(1);
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
bool isControlByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 || b == 0x7f;
}
}  // namespace

bool hasControlByte(const std::string& text) { return std::any_of(text.begin(), text.end(), isControlByte); }

std::string escapeControlBytes(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!isControlByte(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
    }
  }
  return out;
}

}  // namespace trelk

#include "base/configuration_items.h"

#include <limits>

#include "base/configuration.h"
#include "base/text_helpers.h"

namespace trelk {
namespace {

// The POSIX locale's classes, spelled out so that no process locale can change them.
bool isPosixSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isPosixPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Adds the digits of text[pos, end) to a magnitude; false when there are none, when anything
// else is among them or when the magnitude would exceed `limit`.
bool readDigits(const std::string& text, size_t pos, size_t end, uint64_t limit, uint64_t& magnitude) {
  if (pos >= end) return false;
  uint64_t m = 0;
  for (; pos < end; ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (!isDigit(c)) return false;
    const unsigned d = c - '0';
    if (m > (limit - d) / 10) return false;
    m = m * 10 + d;
  }
  magnitude = m;
  return true;
}

// A whole number text: leading white space, an optional sign, decimal digits and nothing after.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool readWholeNumber(const std::string& text, uint64_t limit, WholeNumber& out) {
  size_t pos = 0;
  while (pos < text.size() && isPosixSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  uint64_t magnitude = 0;
  if (!readDigits(text, pos, text.size(), limit, magnitude)) return false;
  out.negative = negative;
  out.magnitude = magnitude;
  return true;
}

// An unsigned value of at most `max`. A minus sign refuses the text rather than wrapping it to
// a huge value ("-1" would otherwise become the maximum of the type).
bool readUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
  WholeNumber n;
  if (!readWholeNumber(text, max, n) || n.negative) return false;
  out = n.magnitude;
  return true;
}

// Every white-space or punctuation byte separates numbers, but a minus sign before a digit makes
// a negative number ("-1" is no port 1); a token that is not a number of 0 to 2147483647 refuses
// the whole text.
bool readIntList(const std::string& text, std::vector<int>& out) {
  std::vector<int> list;
  size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '-' && pos + 1 < text.size() && text[pos + 1] >= '0' && text[pos + 1] <= '9')
      return false;
    if (isPosixSpace(c) || isPosixPunct(c)) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size()) {
      const unsigned char e = static_cast<unsigned char>(text[end]);
      if (isPosixSpace(e) || isPosixPunct(e)) break;
      ++end;
    }
    uint64_t v = 0;
    if (!readDigits(text, pos, end, static_cast<uint64_t>(std::numeric_limits<int>::max()), v)) return false;
    list.push_back(static_cast<int>(v));
    pos = end;
  }
  out = std::move(list);
  return true;
}

// Built-in defaults are valid lists; an invalid one would give the empty list.
std::vector<int> listFromText(const std::string& text) {
  std::vector<int> list;
  readIntList(text, list);
  return list;
}

}  // namespace

bool ConfigString::fromString(const std::string& text, std::string& out) const {
  out = text;
  return true;
}

std::string ConfigUrlStr::getValue(bool useDefault) const {
  const std::string& path = ConfigValue::getValue(useDefault);
  const Configuration& config = *Configuration::instance;
  std::string url = config.portalUrlScheme(useDefault);
  url += useDownloadHost_ ? config.urlDownloadHost(useDefault) : config.urlPortalHost(useDefault);
  if (!path.empty()) {
    if (path[0] != '/') url += '/';
    url += path;
  }
  return url;
}

bool ConfigUrlStr::fromString(const std::string& text, std::string& out) const {
  out = text;
  return true;
}

std::string ConfigInt::toString(bool useDefault) const { return std::to_string(getValue(useDefault)); }

bool ConfigInt::fromString(const std::string& text, int& out) const {
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int>::max());
  WholeNumber n;
  if (!readWholeNumber(text, maxPositive + 1, n)) return false;
  if (!n.negative && n.magnitude > maxPositive) return false;
  out = n.negative ? static_cast<int>(-static_cast<int64_t>(n.magnitude)) : static_cast<int>(n.magnitude);
  return true;
}

std::string ConfigSize::toString(bool useDefault) const { return std::to_string(getValue(useDefault)); }

bool ConfigSize::fromString(const std::string& text, uint64_t& out) const {
  return readUnsigned(text, std::numeric_limits<uint64_t>::max(), out);
}

std::string ConfigWord::toString(bool useDefault) const { return std::to_string(getValue(useDefault)); }

bool ConfigWord::fromString(const std::string& text, uint16_t& out) const {
  uint64_t v = 0;
  if (!readUnsigned(text, std::numeric_limits<uint16_t>::max(), v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

std::string ConfigByte::toString(bool useDefault) const {
  return std::to_string(static_cast<unsigned>(getValue(useDefault)));
}

bool ConfigByte::fromString(const std::string& text, uint8_t& out) const {
  uint64_t v = 0;
  if (!readUnsigned(text, std::numeric_limits<uint8_t>::max(), v)) return false;
  out = static_cast<uint8_t>(v);
  return true;
}

std::string ConfigBool::toString(bool useDefault) const { return getValue(useDefault) ? "1" : "0"; }

bool ConfigBool::fromString(const std::string& text, bool& out) const {
  const std::string word = to_lowercase(text);
  if (word == "true" || word == "on" || word == "1" || word == "yes") {
    out = true;
    return true;
  }
  if (word == "false" || word == "off" || word == "0" || word == "no") {
    out = false;
    return true;
  }
  // Any other number: only whether it is zero matters, so a sign changes nothing.
  WholeNumber n;
  if (!readWholeNumber(text, std::numeric_limits<uint32_t>::max(), n)) return false;
  out = n.magnitude != 0;
  return true;
}

ConfigListInt::ConfigListInt(const std::string& defaultText, bool modifiable)
    : ConfigValue(listFromText(defaultText), modifiable) {}

std::string ConfigListInt::toString(bool useDefault) const {
  const std::vector<int> list = getValue(useDefault);
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(list[i]);
  }
  return text;
}

bool ConfigListInt::fromString(const std::string& text, std::vector<int>& out) const {
  return readIntList(text, out);
}

}  // namespace trelk

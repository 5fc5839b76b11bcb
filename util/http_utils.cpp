#include "util/http_utils.h"

#include <cstring>

#include "base/log.h"
#include "base/text_helpers.h"
#include "util/string_utils.h"
#include "util/parse_web_data.h"

namespace {

const char* const URLENCODED = "application/x-www-form-urlencoded";

// Percent-decodes `value` in place; when it cannot, logs and keeps it encoded.
void decodeOrKeep(std::string& value) {
  std::string decoded;
  if (HttpUtils::urldecode(value, decoded)) {
    value.swap(decoded);
  } else {
    TLOG_WARN << "Could not URL decode value '" << value << "', skipping decoding";
  }
}

// The same for a form field. Form bodies carry passwords: the report names the field, never its value.
void decodeFieldOrKeep(const std::string& field, std::string& value) {
  std::string decoded;
  if (HttpUtils::urldecode(value, decoded)) {
    value.swap(decoded);
  } else {
    TLOG_WARN << "Could not URL decode value of field '" << field << "', skipping decoding";
  }
}

// What comes before the host in a rebuilt URL: "//" alone keeps a scheme-relative address one.
std::string schemePart(const std::string& prefix) { return prefix.empty() ? "//" : prefix + "://"; }

}  // namespace

std::string HttpUtils::formatSystemErrorString(const std::string& what) {
  return "An error occurred when retrieving " + what + " (no details available on this platform)";
}

bool HttpUtils::hexDigitToDecimalNumber(int c, int& value) {
  if (c >= '0' && c <= '9') {
    value = c - '0';
    return true;
  }
  if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
    return true;
  }
  return false;
}

bool HttpUtils::decodeCharacter(const std::string& twoDigits, char& out) {
  if (twoDigits.size() != 2) return false;
  std::string upper = trelk::to_uppercase(twoDigits);
  int high = 0;
  int low = 0;
  if (!hexDigitToDecimalNumber(static_cast<unsigned char>(upper[0]), high) ||
      !hexDigitToDecimalNumber(static_cast<unsigned char>(upper[1]), low)) {
    return false;
  }
  out = static_cast<char>(high * 16 + low);
  return true;
}

bool HttpUtils::urldecode(const std::string& in, std::string& out) {
  std::string result;
  result.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      result += ' ';
    } else if (c == '%') {
      if (in.size() - i < 3) return false;
      char byte;
      if (!decodeCharacter(in.substr(i + 1, 2), byte)) return false;
      result += byte;
      i += 2;
    } else {
      result += c;
    }
  }
  out.swap(result);
  return true;
}

bool HttpUtils::isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string HttpUtils::encodeCharacter(char c) {
  static const char digits[] = "0123456789ABCDEF";
  unsigned char b = static_cast<unsigned char>(c);
  return std::string{'%', digits[b >> 4], digits[b & 0x0F]};
}

bool HttpUtils::urlencode(const std::string& in, std::string& out, const char* kept) {
  out = urlencode(in, kept);
  return true;
}

std::string HttpUtils::urlencode(const std::string& in, const char* kept) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (isUnreserved(c) || (c != '\0' && std::strchr(kept, c) != nullptr)) {
      out += c;
    } else {
      out += encodeCharacter(c);
    }
  }
  return out;
}

bool HttpUtils::splitUrl(const std::string& url, std::string* prefix, std::string* host, unsigned short* port,
                         std::string* path, std::string* parameters, std::string* fragment, int flags) {
  const size_t npos = std::string::npos;
  const size_t end = url.size();
  size_t pos = 0;
  if (!(flags & SPLIT_NO_LEADING_SPACES)) {
    while (pos < end && url[pos] == ' ') ++pos;
  }

  std::string pre;
  size_t hostStart;
  if (flags & (SPLIT_NO_LEADING_SPACES | SPLIT_OPTIONAL_SLASHES)) {
    size_t colon = url.find(':', pos);
    if (colon == npos || colon == pos) return false;
    pre = url.substr(pos, colon - pos);
    size_t after = colon + 1;
    if (url.compare(after, 2, "//") == 0) {
      hostStart = after + 2;
    } else if ((flags & SPLIT_OPTIONAL_SLASHES) && !(flags & SPLIT_NO_LEADING_SPACES) &&
               (after >= end || url[after] != '/')) {
      hostStart = after;
    } else {
      return false;
    }
  } else {
    size_t stop = url.find_first_of(":/?#", pos);
    if (stop == npos || url[stop] == '?' || url[stop] == '#') return false;
    if (url[stop] == ':') {
      if (stop == pos || url.compare(stop + 1, 2, "//") != 0) return false;
      pre = url.substr(pos, stop - pos);
      hostStart = stop + 3;
    } else {
      // Scheme-relative "//host...": the slashes must open the text and a host must follow.
      if (stop != pos || stop + 2 >= end || url[stop + 1] != '/') return false;
      hostStart = stop + 2;
    }
  }

  size_t hostEnd = url.find_first_of(":/?#", hostStart);
  if (hostEnd == npos) hostEnd = end;
  size_t rest = hostEnd;

  unsigned short portValue = 0;
  if (hostEnd < end && url[hostEnd] == ':') {
    size_t portEnd = url.find_first_of("/?#", hostEnd + 1);
    if (portEnd == npos) portEnd = end;
    if (portEnd == hostEnd + 1) return false;
    unsigned long value = 0;
    for (size_t i = hostEnd + 1; i < portEnd; ++i) {
      char c = url[i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return false;
    }
    if (value == 0) return false;
    portValue = static_cast<unsigned short>(value);
    rest = portEnd;
  } else if (!(flags & SPLIT_NO_DEFAULT_PORT)) {
    if (pre == "http") {
      portValue = 80;
    } else if (pre == "https") {
      portValue = 443;
    }
  }

  std::string pathText;
  if (rest < end && url[rest] == '/') {
    size_t pathEnd = url.find_first_of("?#", rest);
    if (pathEnd == npos) pathEnd = end;
    pathText = url.substr(rest, pathEnd - rest);
    rest = pathEnd;
  }

  std::string params;
  if (rest < end && url[rest] == '?') {
    size_t paramsEnd = url.find('#', rest + 1);
    if (paramsEnd == npos) paramsEnd = end;
    params = url.substr(rest + 1, paramsEnd - rest - 1);
    rest = paramsEnd;
  }

  std::string frag;
  if (rest < end && url[rest] == '#') frag = url.substr(rest + 1);

  if (!(flags & SPLIT_NO_NORMALISE)) {
    size_t keep = pathText.find_last_not_of('/');
    pathText.erase(keep == npos ? 0 : keep + 1);
    if (pathText.empty() && !(flags & SPLIT_EMPTY_PATH)) pathText = "/";
  }

  if (prefix) *prefix = pre;
  if (host) *host = url.substr(hostStart, hostEnd - hostStart);
  if (port) *port = portValue;
  if (path) *path = pathText;
  if (parameters) *parameters = params;
  if (fragment) *fragment = frag;
  return true;
}

bool HttpUtils::extractPrefixFromUrl(const std::string& url, std::string& prefix) {
  return splitUrl(url, &prefix, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

bool HttpUtils::extractHostFromUrl(const std::string& url, std::string& host) {
  return splitUrl(url, nullptr, &host, nullptr, nullptr, nullptr, nullptr, 0);
}

bool HttpUtils::extractParametersFromUrl(const std::string& url, std::string& parameters) {
  return splitUrl(url, nullptr, nullptr, nullptr, nullptr, &parameters, nullptr, 0);
}

bool HttpUtils::extractPathFromUrl(const std::string& url, std::string& path, bool stripLeadingSlash) {
  std::string found;
  if (!splitUrl(url, nullptr, nullptr, nullptr, &found, nullptr, nullptr, 0)) return false;
  if (stripLeadingSlash && !found.empty() && found[0] == '/') found.erase(0, 1);
  path.swap(found);
  return true;
}

void HttpUtils::stripPrefixFromUrl(const std::string& url, std::string& out) {
  size_t sep = url.find("://");
  out = sep == std::string::npos ? url : url.substr(sep + 3);
}

bool HttpUtils::mergeQueryString(const std::string& url, const std::string& extraQuery, std::string& out) {
  std::string prefix, host, path, parameters, fragment;
  unsigned short port = 0;
  if (!splitUrl(url, &prefix, &host, &port, &path, &parameters, &fragment, 0)) {
    out = url + "?" + extraQuery;
    return true;
  }
  std::map<std::string, std::string> merged;
  parseQueryString(parameters, merged, false);
  parseQueryString(extraQuery, merged, false);
  std::string joined;
  for (const auto& entry : merged) {
    if (!joined.empty()) joined += '&';
    joined += entry.first;
    joined += '=';
    joined += entry.second;
  }
  out = schemePart(prefix) + makeUrl(host, port, path, joined, fragment);
  return true;
}

bool HttpUtils::parseQueryString(const std::string& query, std::map<std::string, std::string>& out, bool decode) {
  if (query.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t amp = query.find('&', start);
    size_t pieceEnd = amp == std::string::npos ? query.size() : amp;
    std::string piece = query.substr(start, pieceEnd - start);
    size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : piece.substr(eq + 1);
    if (decode) decodeOrKeep(value);
    out[name].swap(value);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return true;
}

std::string HttpUtils::makeUrl(const std::string& host, const unsigned short& port, const std::string& path,
                               const std::string& parameters, const std::string& fragment) {
  std::string url = host;
  if (port != 0) url += ":" + std::to_string(port);
  url += path;
  if (!parameters.empty()) url += "?" + parameters;
  if (!fragment.empty()) url += "#" + fragment;
  return url;
}

std::string HttpUtils::makeUrl(const std::string& prefix, const std::string& host, const unsigned short& port,
                               const std::string& path, const std::string& parameters, const std::string& fragment) {
  return prefix + "://" + makeUrl(host, port, path, parameters, fragment);
}

bool HttpUtils::isHttps(const std::string& url) {
  std::string prefix;
  return extractPrefixFromUrl(url, prefix) && prefix == "https";
}

bool HttpUtils::extractBasePartFromUrl(const std::string& url, std::string& out) {
  std::string prefix, host, path;
  if (!splitUrl(url, &prefix, &host, nullptr, &path, nullptr, nullptr, 0)) return false;
  if (path.empty() || path[0] != '/') path.insert(0, 1, '/');
  out = schemePart(prefix) + host + path;
  return true;
}

bool HttpUtils::parsePostData(const std::string& body, const std::string& contentType,
                              std::map<std::string, std::string>& out) {
  std::map<std::string, ParseWebData::WebData> fields;
  if (!ParseWebData::parse_post_data(body, contentType, fields)) return false;
  const bool decode = contentType == URLENCODED;
  for (auto& field : fields) {
    std::string value = field.second.value;
    if (decode) decodeFieldOrKeep(field.first, value);
    out[field.first].swap(value);
  }
  return true;
}

namespace trelk {

namespace {

// Names below these may be reached without encryption. All lie below domains reserved for
// documentation and testing, so no name that resolves on the public Internet qualifies.
const char* const UNENCRYPTED_SUFFIXES[26] = {
    ".lab.example.net",      ".dev.example.net",     ".test.example.net",     ".local.example.net",
    ".lan.example.net",      ".demo.example.net",    ".qa.example.net",       ".ci.example.net",
    ".bench.example.net",    ".proto.example.net",   ".sim.example.net",      ".stage.example.net",
    ".clear.lab.example.net", ".a.clear.lab.example.net", ".lab.example.org", ".dev.example.org",
    ".test.example.org",     ".local.example.org",   ".devices.example.org",  ".lab.example.com",
    ".dev.example.com",      ".test.example.com",    ".local.example.com",    ".devices.example.com",
    ".rig.example.net",      ".plain.example.net",
};

}  // namespace

bool GroupName::hasSuffix(const char* name, const char* suffix) {
  return suffix != nullptr && suffix[0] != '\0' && endsWith(name, suffix);
}

bool GroupName::isGroup(const char* name) { return name != nullptr && name[0] == '*'; }

bool GroupName::match(const char* name, const char* group) { return isGroup(group) && hasSuffix(name, group + 1); }

bool GroupName::isUnencryptedDevice(const char* name) {
  for (const char* suffix : UNENCRYPTED_SUFFIXES) {
    if (hasSuffix(name, suffix)) return true;
  }
  return false;
}

}  // namespace trelk

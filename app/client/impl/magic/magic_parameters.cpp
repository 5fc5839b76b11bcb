#include "app/client/impl/magic/magic_parameters.h"

#include <algorithm>

#include "util/http_utils.h"

namespace trelk {

void MagicParameters::set(const std::string& name, const std::string& value, bool exclude) {
  simple_[name] = value;
  if (exclude) excluded_.insert(name);
}

void MagicParameters::set(const std::string& name, const std::map<std::string, std::string>& hash) {
  hashes_[name] = hash;
}

void MagicParameters::set(const std::string& name, const std::vector<std::string>& array) { arrays_[name] = array; }

void MagicParameters::remove(const std::string& name) { simple_.erase(name); }

bool MagicParameters::get(const std::string& name, std::string& out) const {
  auto it = simple_.find(name);
  if (it == simple_.end()) return false;
  out = it->second;
  return true;
}

std::string MagicParameters::get(const std::string& name) { return simple_[name]; }

std::string MagicParameters::getDecoded(const std::string& name) const {
  auto it = simple_.find(name);
  std::string decoded;
  if (it == simple_.end() || !HttpUtils::urldecode(it->second, decoded)) return std::string();
  return decoded;
}

bool MagicParameters::isset(const std::string& name) const { return simple_.count(name) != 0; }

bool MagicParameters::isSessionExcludedParameter(const std::string& name) const {
  return isSecretName(name) || excluded_.count(name) != 0;
}

bool MagicParameters::validatePresenceOf(const std::vector<std::string>& names, std::string& missing) const {
  for (const auto& name : names) {
    if (!isset(name)) {
      missing = name;
      return false;
    }
  }
  return true;
}

bool MagicParameters::validateAllNonEmpty(const std::vector<std::string>& names, std::string& empty) {
  for (const auto& name : names) {
    if (simple_[name].empty()) {
      empty = name;
      return false;
    }
  }
  return true;
}

void MagicParameters::merge(const boost::shared_ptr<const SimpleMap>& saved) {
  if (!saved) return;
  for (const auto& entry : *saved) simple_.insert(entry);
}

bool MagicParameters::isSecretName(const std::string& name) { return name == kPassword || name == kSessionKey; }

namespace {

// The URL with a "user:password@" before its host written as "****@".
std::string maskedUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t authority = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < authority) return url;
  return url.substr(0, authority) + "****" + url.substr(at);
}

}  // namespace

std::string MagicParameters::maskedUrl(const std::string& text) {
  const std::string url = maskedUserInfo(text);
  // The query runs to the end of the URL, as the request context reads it: a '#' does not end a
  // value there, so it does not end the mask either.
  const size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query + 1);
  size_t start = query + 1;
  for (;;) {
    size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string piece = url.substr(start, end - start);
    const size_t eq = piece.find('=');
    std::string name = piece.substr(0, eq);
    std::string decodedName;
    if (HttpUtils::urldecode(name, decodedName)) name = decodedName;
    out += (eq != std::string::npos && isSecretName(name)) ? piece.substr(0, eq + 1) + "****" : piece;
    if (end == url.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

}  // namespace trelk

#include "util/http_client/curl/curl_slist.h"

namespace trelk {

CurlSlist::~CurlSlist() { curl_slist_free_all(list_); }

bool CurlSlist::addHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& header : headers) {
    const std::string line = header.first + ": " + header.second;
    // On failure the library returns null and leaves the old list alone.
    curl_slist* longer = curl_slist_append(list_, line.c_str());
    if (longer == nullptr) return false;
    list_ = longer;
  }
  return true;
}

}  // namespace trelk

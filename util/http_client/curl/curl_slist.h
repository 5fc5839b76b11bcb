#pragma once
// Owns one libcurl header list; the whole list is freed with the owner.
#include <map>
#include <string>

#include <curl/curl.h>

namespace trelk {

class CurlSlist {
 public:
  CurlSlist() = default;
  ~CurlSlist();
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;

  // Appends "name: value" for each entry, in the map's key order (byte-wise ascending). False
  // when the library could not take a line (out of memory): the lines before it stay.
  [[nodiscard]] bool addHeaders(const std::map<std::string, std::string>& headers);
  // Null while empty; still owned by this list.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace trelk

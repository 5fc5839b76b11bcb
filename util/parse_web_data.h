#pragma once
// Parser of HTTP form bodies by content type: URL-encoded, multipart form data and plain text.
//
// Values are taken as they stand in the body: nothing is percent-decoded here. A field name
// occurs once in the result; its first occurrence wins.
#include <map>
#include <string>
#include <vector>

namespace ParseWebData {

struct WebData {
  std::string value;
  // Empty for URL-encoded and plain-text bodies; for a multipart part its header fields and
  // Content-Disposition parameters ("type", "name", "filename", ...), quotes removed.
  std::map<std::string, std::string> attributes;
};

typedef std::map<std::string, WebData> FormFields;

// Parses `data` by `contentType` ("multipart/form-data; boundary=...",
// "application/x-www-form-urlencoded" or "text/plain", media type compared case-sensitively).
// False for any other or a missing media type and for a multipart type without boundary;
// `fields` keeps what was entered before a failure.
bool parse_post_data(const std::string& data, const std::string& contentType, FormFields& fields);

// A query string parsed as a URL-encoded body. Always true.
bool parse_get_data(const std::string& query, FormFields& fields);

// Pairs of `text`: pieces between `pairSeparator`s (empty ones dropped), each a key, the
// `keyValueSeparator` and a value that ends at the next such separator. First key wins.
std::map<std::string, std::string> map_pairs(const std::string& text, const std::string& pairSeparator,
                                             const std::string& keyValueSeparator);

// The pieces of `text` between occurrences of `separator`, in order; empty pieces only when
// `keepEmpty`. An empty separator yields the text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& separator, bool keepEmpty);

}  // namespace ParseWebData

#include "util/parse_web_data.h"

namespace ParseWebData {

namespace {

typedef std::map<std::string, std::string> Pairs;
typedef bool (*Parser)(const std::string& body, const Pairs& header, FormFields& fields);

const char* const CRLF = "\r\n";

bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

void stripQuotes(std::string& value) {
  size_t first = value.find_first_not_of('"');
  if (first == std::string::npos) {
    value.clear();
    return;
  }
  value.erase(value.find_last_not_of('"') + 1);
  value.erase(0, first);
}

void addPairs(const Pairs& pairs, FormFields& fields) {
  for (const auto& pair : pairs) {
    WebData field;
    field.value = pair.second;
    fields.emplace(pair.first, field);
  }
}

bool parse_url_encoded_data(const std::string& body, const Pairs&, FormFields& fields) {
  addPairs(map_pairs(body, "&", "="), fields);
  return true;
}

bool parse_plain_text_data(const std::string& body, const Pairs&, FormFields& fields) {
  addPairs(map_pairs(body, CRLF, "="), fields);
  return true;
}

bool parse_default(const std::string&, const Pairs&, FormFields&) { return false; }

namespace ParseMultipartFormData {

// Drops the closing delimiter's tail and the line breaks that frame each part's content.
std::vector<std::string> sanitize_parts(const std::vector<std::string>& pieces) {
  std::vector<std::string> parts;
  for (std::string piece : pieces) {
    // "--" alone: a closing delimiter at the very end of the body, without a line break.
    if (startsWith(piece, std::string("--") + CRLF) || piece == "--") continue;
    if (startsWith(piece, CRLF)) piece.erase(0, 2);
    if (endsWith(piece, CRLF)) piece.erase(piece.size() - 2);
    parts.push_back(piece);
  }
  return parts;
}

// One part: header lines up to the first empty line, then the content as it stands.
void ParseData(const std::string& part, FormFields& fields) {
  std::string header;
  std::string content;
  size_t pos = 0;
  for (;;) {
    size_t lf = part.find('\n', pos);
    size_t lineEnd = lf == std::string::npos ? part.size() : lf;
    std::string line = part.substr(pos, lineEnd - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = lf == std::string::npos ? part.size() : lf + 1;
    if (line.empty()) {
      content = part.substr(pos);
      break;
    }
    if (!header.empty()) header += '\n';
    header += line;
    if (lf == std::string::npos) break;
  }

  Pairs attributes = map_pairs(header, "\n", ": ");
  auto disposition = attributes.find("Content-Disposition");
  if (disposition != attributes.end()) {
    std::string value = "type=" + disposition->second;
    attributes.erase(disposition);
    for (const auto& pair : map_pairs(value, "; ", "=")) attributes.insert(pair);
  }
  for (auto& attribute : attributes) stripQuotes(attribute.second);

  auto name = attributes.find("name");
  std::string fieldName = name == attributes.end() ? std::string() : name->second;
  WebData field;
  field.value = content;
  field.attributes.swap(attributes);
  fields.emplace(fieldName, field);
}

bool parse_data(const std::string& body, const Pairs& header, FormFields& fields) {
  auto boundary = header.find("boundary");
  if (boundary == header.end()) return false;
  for (const std::string& part : sanitize_parts(split(body, "--" + boundary->second, false))) {
    ParseData(part, fields);
  }
  return true;
}

}  // namespace ParseMultipartFormData

Parser get_parser(const std::string& mediaType) {
  static const std::map<std::string, Parser> parsers = {
      {"application/x-www-form-urlencoded", &parse_url_encoded_data},
      {"multipart/form-data", &ParseMultipartFormData::parse_data},
      {"text/plain", &parse_plain_text_data},
  };
  auto found = parsers.find(mediaType);
  return found == parsers.end() ? &parse_default : found->second;
}

}  // namespace

bool parse_post_data(const std::string& data, const std::string& contentType, FormFields& fields) {
  Pairs header = map_pairs("content-type=" + contentType, "; ", "=");
  auto mediaType = header.find("content-type");
  Parser parser = mediaType == header.end() ? &parse_default : get_parser(mediaType->second);
  return parser(data, header, fields);
}

bool parse_get_data(const std::string& query, FormFields& fields) {
  return parse_url_encoded_data(query, Pairs(), fields);
}

std::map<std::string, std::string> map_pairs(const std::string& text, const std::string& pairSeparator,
                                             const std::string& keyValueSeparator) {
  Pairs pairs;
  for (const std::string& piece : split(text, pairSeparator, false)) {
    std::vector<std::string> keyValue = split(piece, keyValueSeparator, true);
    pairs.emplace(keyValue[0], keyValue.size() > 1 ? keyValue[1] : std::string());
  }
  return pairs;
}

std::vector<std::string> split(const std::string& text, const std::string& separator, bool keepEmpty) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    if (keepEmpty || !text.empty()) pieces.push_back(text);
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    size_t pieceEnd = found == std::string::npos ? text.size() : found;
    if (keepEmpty || pieceEnd > start) pieces.push_back(text.substr(start, pieceEnd - start));
    if (found == std::string::npos) break;
    start = found + separator.size();
  }
  return pieces;
}

}  // namespace ParseWebData

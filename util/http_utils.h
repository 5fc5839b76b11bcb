#pragma once
// URL helpers (splitting, percent coding, query strings, form bodies) and device-name groups.
//
// Every function that returns false leaves its outputs unchanged. Nothing here throws on input.
#include <map>
#include <string>

class HttpUtils {
 public:
  static std::string formatSystemErrorString(const std::string& what);

  // '0'-'9' and 'A'-'F' only; false (value untouched) for anything else, lowercase included.
  static bool hexDigitToDecimalNumber(int c, int& value);
  // Exactly two hexadecimal digits of either case; false otherwise.
  static bool decodeCharacter(const std::string& twoDigits, char& out);
  // '+' becomes a space, "%XX" its byte; false (out untouched) for a short or non-hex escape.
  static bool urldecode(const std::string& in, std::string& out);

  // RFC 3986 unreserved: letters, digits, '-', '.', '_', '~'.
  static bool isUnreserved(char c);
  // "%" and two uppercase hexadecimal digits.
  static std::string encodeCharacter(char c);
  // Every byte that is neither unreserved nor one of `kept` becomes "%XX". Always true.
  static bool urlencode(const std::string& in, std::string& out, const char* kept = "");
  static std::string urlencode(const std::string& in, const char* kept = "");

  // Bits of `flags` for splitUrl; the engine itself passes 0.
  enum SplitFlags {
    SPLIT_NO_LEADING_SPACES = 1,  // spaces are not skipped; prefix is all before the first ':'
    SPLIT_NO_DEFAULT_PORT = 2,    // port 0 without a port text
    SPLIT_NO_NORMALISE = 4,       // the path stays as written
    SPLIT_EMPTY_PATH = 8,         // a path that normalises to nothing stays empty
    SPLIT_OPTIONAL_SLASHES = 16,  // prefix as with 1; "//" after ':' may be left out
  };

  // prefix "://" host [":" port] [path] ["?" parameters] ["#" fragment], or "//host..." with an
  // empty prefix. Any output may be null. Nothing is stored on a false return.
  static bool splitUrl(const std::string& url, std::string* prefix, std::string* host, unsigned short* port,
                       std::string* path, std::string* parameters, std::string* fragment, int flags);

  static bool extractPrefixFromUrl(const std::string& url, std::string& prefix);
  static bool extractHostFromUrl(const std::string& url, std::string& host);
  static bool extractParametersFromUrl(const std::string& url, std::string& parameters);
  static bool extractPathFromUrl(const std::string& url, std::string& path, bool stripLeadingSlash);
  // Everything after the first "://"; the whole url when it has none.
  static void stripPrefixFromUrl(const std::string& url, std::string& out);

  // The url with extraQuery's parameters merged into its own (extraQuery wins), joined in name
  // order. A url that does not split gets "?" and extraQuery appended. Always true.
  static bool mergeQueryString(const std::string& url, const std::string& extraQuery, std::string& out);
  // Splits at '&' into name[=value]; a later name replaces an earlier one. With `decode` the
  // values are percent-decoded where possible. False, adding nothing, for an empty query.
  static bool parseQueryString(const std::string& query, std::map<std::string, std::string>& out, bool decode);

  static std::string makeUrl(const std::string& host, const unsigned short& port, const std::string& path,
                             const std::string& parameters, const std::string& fragment);
  static std::string makeUrl(const std::string& prefix, const std::string& host, const unsigned short& port,
                             const std::string& path, const std::string& parameters, const std::string& fragment);

  static bool isHttps(const std::string& url);
  // prefix://host/path of a url that splits (port, parameters and fragment dropped).
  static bool extractBasePartFromUrl(const std::string& url, std::string& out);

  // Parses a form body by its content type into name/value pairs; values of an exactly
  // "application/x-www-form-urlencoded" body are percent-decoded where possible. False, out
  // untouched, when the body kind is unknown or the body does not parse.
  static bool parsePostData(const std::string& body, const std::string& contentType,
                            std::map<std::string, std::string>& out);
};

namespace trelk {

// Sets of device names by their ending. A group name is "*" followed by a suffix; comparisons
// are byte-exact and case-sensitive. `name` must not be null where it is not checked below.
class GroupName {
 public:
  // suffix not empty, name strictly longer, and name ends with suffix.
  static bool hasSuffix(const char* name, const char* suffix);
  // Not null and begins with '*'.
  static bool isGroup(const char* name);
  // group is a group name whose suffix name has.
  static bool match(const char* name, const char* group);
  // name lies below one of the built-in domains whose devices may be reached without encryption.
  static bool isUnencryptedDevice(const char* name);
};

}  // namespace trelk

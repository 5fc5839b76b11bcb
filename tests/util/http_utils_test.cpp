#include "util/http_utils.h"

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace {

struct SplitCase {
  const char* url;
  const char* prefix;
  const char* host;
  unsigned short port;
  const char* path;
  const char* parameters;
  const char* fragment;
};

TEST(HttpUtilsSplit, AcceptedUrls) {
  const SplitCase cases[] = {
      {"http://host/a/b/?x=1#top", "http", "host", 80, "/a/b", "x=1", "top"},
      {"https://host", "https", "host", 443, "/", "", ""},
      {"ftp://host", "ftp", "host", 0, "/", "", ""},
      {"http://host:8080", "http", "host", 8080, "/", "", ""},
      {"http://host:65535/x", "http", "host", 65535, "/x", "", ""},
      {"//host/p", "", "host", 0, "/p", "", ""},
      {"   http://h", "http", "h", 80, "/", "", ""},
      {"http://host?x", "http", "host", 80, "/", "x", ""},
      {"http:///p", "http", "", 80, "/p", "", ""},
      {"http://h//", "http", "h", 80, "/", "", ""},
      {"http://h#a?b", "http", "h", 80, "/", "", "a?b"},
      {"http://h/p#f?g", "http", "h", 80, "/p", "", "f?g"},
      {"trelk://dev.example.net/get_name.json?", "trelk", "dev.example.net", 0, "/get_name.json", "", ""},
      {"http://u@h/a b/%41", "http", "u@h", 80, "/a b/%41", "", ""},
      {"HTTP://h", "HTTP", "h", 0, "/", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.url);
    std::string prefix, host, path, parameters, fragment;
    unsigned short port = 1;
    ASSERT_TRUE(HttpUtils::splitUrl(c.url, &prefix, &host, &port, &path, &parameters, &fragment, 0));
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(parameters, c.parameters);
    EXPECT_EQ(fragment, c.fragment);
  }
}

TEST(HttpUtilsSplit, RefusedUrlsLeaveOutputsUntouched) {
  const char* cases[] = {"http://host:0/",  "http://host:65536/", "http://host:/", "http://host:8x/",
                         "http://h:99999999999999999999/", "/p", "host/p", "http:host", "mailto:x",
                         "://h",           "//",                 "",              "abc",
                         "?x",             "#f",                 "http:/h"};
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    std::string prefix = "P", host = "H", path = "X", parameters = "Q", fragment = "F";
    unsigned short port = 7;
    EXPECT_FALSE(HttpUtils::splitUrl(url, &prefix, &host, &port, &path, &parameters, &fragment, 0));
    EXPECT_EQ(prefix + host + path + parameters + fragment, "PHXQF");
    EXPECT_EQ(port, 7);
  }
}

TEST(HttpUtilsSplit, Flags) {
  std::string prefix, host, path;
  unsigned short port = 1;
  // 1: spaces kept, prefix to the first ':'.
  ASSERT_TRUE(HttpUtils::splitUrl(" http://h", &prefix, &host, &port, &path, nullptr, nullptr, 1));
  EXPECT_EQ(prefix, " http");
  ASSERT_TRUE(HttpUtils::splitUrl("a/b://h/x", &prefix, &host, &port, &path, nullptr, nullptr, 1));
  EXPECT_EQ(prefix, "a/b");
  EXPECT_EQ(host, "h");
  // 16: slashes optional, a single one refused; with 1 as well they are required.
  ASSERT_TRUE(HttpUtils::splitUrl("mailto:x", &prefix, &host, &port, &path, nullptr, nullptr, 16));
  EXPECT_EQ(prefix, "mailto");
  EXPECT_EQ(host, "x");
  EXPECT_FALSE(HttpUtils::splitUrl("a:/x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 16));
  EXPECT_FALSE(HttpUtils::splitUrl("mailto:x", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 17));
  // 2: no default port.
  ASSERT_TRUE(HttpUtils::splitUrl("http://h", nullptr, nullptr, &port, nullptr, nullptr, nullptr, 2));
  EXPECT_EQ(port, 0);
  // 4: path as written; 8: empty path stays empty.
  ASSERT_TRUE(HttpUtils::splitUrl("http://h/a//", nullptr, nullptr, nullptr, &path, nullptr, nullptr, 4));
  EXPECT_EQ(path, "/a//");
  ASSERT_TRUE(HttpUtils::splitUrl("http://h", nullptr, nullptr, nullptr, &path, nullptr, nullptr, 4));
  EXPECT_EQ(path, "");
  ASSERT_TRUE(HttpUtils::splitUrl("http://h//", nullptr, nullptr, nullptr, &path, nullptr, nullptr, 8));
  EXPECT_EQ(path, "");
}

TEST(HttpUtilsSplit, Extractors) {
  std::string out = "unchanged";
  EXPECT_TRUE(HttpUtils::extractPathFromUrl("http://h/a/b", out, true));
  EXPECT_EQ(out, "a/b");
  EXPECT_TRUE(HttpUtils::extractPathFromUrl("http://h", out, true));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(HttpUtils::extractPathFromUrl("http://h/a/", out, false));
  EXPECT_EQ(out, "/a");
  out = "unchanged";
  EXPECT_FALSE(HttpUtils::extractPathFromUrl("h/a", out, true));
  EXPECT_EQ(out, "unchanged");

  EXPECT_TRUE(HttpUtils::extractPrefixFromUrl("https://h", out));
  EXPECT_EQ(out, "https");
  EXPECT_TRUE(HttpUtils::extractHostFromUrl("https://h:1/x", out));
  EXPECT_EQ(out, "h");
  EXPECT_TRUE(HttpUtils::extractParametersFromUrl("https://h/x?a=1&b#c", out));
  EXPECT_EQ(out, "a=1&b");

  HttpUtils::stripPrefixFromUrl("a://b://c", out);
  EXPECT_EQ(out, "b://c");
  HttpUtils::stripPrefixFromUrl("abc", out);
  EXPECT_EQ(out, "abc");

  EXPECT_TRUE(HttpUtils::isHttps("https://h"));
  EXPECT_FALSE(HttpUtils::isHttps("HTTPS://h"));
  EXPECT_FALSE(HttpUtils::isHttps("https:h"));

  EXPECT_TRUE(HttpUtils::extractBasePartFromUrl("https://h:8443/x/y/?q#f", out));
  EXPECT_EQ(out, "https://h/x/y");
  // A scheme-relative address stays one instead of becoming "://h/x".
  EXPECT_TRUE(HttpUtils::extractBasePartFromUrl("//h/x", out));
  EXPECT_EQ(out, "//h/x");
  out = "unchanged";
  EXPECT_FALSE(HttpUtils::extractBasePartFromUrl("not a url", out));
  EXPECT_EQ(out, "unchanged");
}

TEST(HttpUtilsCoding, Decode) {
  std::string out;
  EXPECT_TRUE(HttpUtils::urldecode("a+b%2Bc%2fd", out));
  EXPECT_EQ(out, "a b+c/d");
  EXPECT_TRUE(HttpUtils::urldecode("%41%4a%4A%00", out));
  EXPECT_EQ(out, std::string("AJJ\0", 4));
  for (const char* bad : {"100%", "%G1", "%4", "ab%", "%%41"}) {
    SCOPED_TRACE(bad);
    out = "unchanged";
    EXPECT_FALSE(HttpUtils::urldecode(bad, out));
    EXPECT_EQ(out, "unchanged");
  }

  int value = -1;
  EXPECT_TRUE(HttpUtils::hexDigitToDecimalNumber('F', value));
  EXPECT_EQ(value, 15);
  EXPECT_FALSE(HttpUtils::hexDigitToDecimalNumber('f', value));
  EXPECT_EQ(value, 15);
  char c = 'x';
  EXPECT_TRUE(HttpUtils::decodeCharacter("e9", c));
  EXPECT_EQ(static_cast<unsigned char>(c), 0xE9);
  EXPECT_FALSE(HttpUtils::decodeCharacter("e", c));
  EXPECT_FALSE(HttpUtils::decodeCharacter("e9a", c));
  EXPECT_FALSE(HttpUtils::decodeCharacter("g0", c));
}

TEST(HttpUtilsCoding, Encode) {
  EXPECT_EQ(HttpUtils::urlencode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(HttpUtils::urlencode("a&b=c d"), "a%26b%3Dc%20d");
  EXPECT_EQ(HttpUtils::urlencode("/+"), "%2F%2B");
  std::string out;
  EXPECT_TRUE(HttpUtils::urlencode(std::string("\0\n", 2), out));
  EXPECT_EQ(out, "%00%0A");
  // Kept characters pass as they are; a NUL is never kept.
  EXPECT_EQ(HttpUtils::urlencode("4.3.0+24671 a/b", "+"), "4.3.0+24671%20a%2Fb");
  EXPECT_EQ(HttpUtils::urlencode(std::string("+\0", 2), "+/"), "+%00");
  EXPECT_TRUE(HttpUtils::urlencode("a b/", out, "/"));
  EXPECT_EQ(out, "a%20b/");
  static const char hex[] = "0123456789ABCDEF";
  for (int b = 0x80; b <= 0xFF; ++b) {
    std::string expected{'%', hex[b >> 4], hex[b & 15]};
    EXPECT_EQ(HttpUtils::encodeCharacter(static_cast<char>(b)), expected);
    EXPECT_EQ(HttpUtils::urlencode(std::string(1, static_cast<char>(b))), expected);
  }
  // Encoding then decoding gives every byte back.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  ASSERT_TRUE(HttpUtils::urldecode(HttpUtils::urlencode(all), out));
  EXPECT_EQ(out, all);
}

TEST(HttpUtilsQuery, Parse) {
  std::map<std::string, std::string> out{{"keep", "k"}};
  EXPECT_TRUE(HttpUtils::parseQueryString("a=1&b&a=3&c=", out, false));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "3"}, {"b", ""}, {"c", ""}, {"keep", "k"}}));

  out.clear();
  EXPECT_TRUE(HttpUtils::parseQueryString("x=1&", out, false));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"", ""}, {"x", "1"}}));

  out.clear();
  EXPECT_FALSE(HttpUtils::parseQueryString("", out, true));
  EXPECT_TRUE(out.empty());

  // Only values are decoded; a value that cannot be is kept and reported.
  trelk::test::ScopedCaptureLog cap;
  EXPECT_TRUE(HttpUtils::parseQueryString("n%20m=a+b%21&bad=%zz&eq=x=y", out, true));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"bad", "%zz"}, {"eq", "x=y"}, {"n%20m", "a b!"}}));
  EXPECT_TRUE(cap->waitFor("Could not URL decode value '%zz', skipping decoding"));
}

TEST(HttpUtilsQuery, MergeAndMake) {
  std::string out;
  EXPECT_TRUE(HttpUtils::mergeQueryString("http://h/p?b=2&a=1", "b=3", out));
  EXPECT_EQ(out, "http://h:80/p?a=1&b=3");
  EXPECT_TRUE(HttpUtils::mergeQueryString("not a url", "q=1", out));
  EXPECT_EQ(out, "not a url?q=1");
  EXPECT_TRUE(HttpUtils::mergeQueryString("trelk://d/x/#f", "k", out));
  EXPECT_EQ(out, "trelk://d/x?k=#f");
  EXPECT_TRUE(HttpUtils::mergeQueryString("//d/x", "k=1", out));
  EXPECT_EQ(out, "//d/x?k=1");

  EXPECT_EQ(HttpUtils::makeUrl("h", 0, "/p", "", ""), "h/p");
  EXPECT_EQ(HttpUtils::makeUrl("h", 8080, "/p", "a=1", "f"), "h:8080/p?a=1#f");
  EXPECT_EQ(HttpUtils::makeUrl("https", "h", 443, "/", "", "f"), "https://h:443/#f");
  EXPECT_EQ(HttpUtils::formatSystemErrorString("x"),
            "An error occurred when retrieving x (no details available on this platform)");
}

TEST(HttpUtilsForm, ParsePostData) {
  trelk::test::ScopedCaptureLog cap;
  std::map<std::string, std::string> out{{"b", "old"}};
  EXPECT_TRUE(HttpUtils::parsePostData("a=x%20y&b=%zz", "application/x-www-form-urlencoded", out));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "x y"}, {"b", "%zz"}}));
  EXPECT_TRUE(cap->waitFor("Could not URL decode value of field 'b', skipping decoding"));

  // A form value that cannot be decoded (a password, say) never reaches the log.
  out.clear();
  EXPECT_TRUE(HttpUtils::parsePostData("user=jo&password=s3cr%et", "application/x-www-form-urlencoded", out));
  EXPECT_EQ(out["password"], "s3cr%et");
  EXPECT_TRUE(cap->waitFor("Could not URL decode value of field 'password', skipping decoding"));
  EXPECT_TRUE(cap->absent("s3cr%et"));

  // With parameters after the media type the values stay encoded.
  out.clear();
  EXPECT_TRUE(HttpUtils::parsePostData("a=x%20y", "application/x-www-form-urlencoded; charset=UTF-8", out));
  EXPECT_EQ(out["a"], "x%20y");

  out.clear();
  EXPECT_TRUE(HttpUtils::parsePostData("a=x%20y\r\nb=2", "text/plain", out));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "x%20y"}, {"b", "2"}}));

  out = {{"keep", "1"}};
  EXPECT_FALSE(HttpUtils::parsePostData("a=1", "application/json", out));
  EXPECT_FALSE(HttpUtils::parsePostData("a=1", "", out));
  EXPECT_FALSE(HttpUtils::parsePostData("a=1", "multipart/form-data", out));
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"keep", "1"}}));
}

TEST(GroupName, Rules) {
  using trelk::GroupName;
  EXPECT_TRUE(GroupName::isGroup("*"));
  EXPECT_FALSE(GroupName::isGroup("a*"));
  EXPECT_FALSE(GroupName::isGroup(""));
  EXPECT_FALSE(GroupName::isGroup(nullptr));

  struct MatchCase {
    const char* name;
    const char* group;
    bool expected;
  } cases[] = {
      {"x.example.net", "*.example.net", true},     {"x.y.example.net", "*.example.net", true},
      {"x.example.net", ".example.net", false},     {"x.example.net", "*", false},
      {".example.net", "*.example.net", false},     {"example.net", "*.example.net", false},
      {"X.EXAMPLE.NET", "*.example.net", false},    {"myexample.net", "*example.net", true},
      {"myexample.net", "*.example.net", false},    {"x.example.net", nullptr, false},
      {"a*b.example.net", "*.example.net", true},   {"x.example.net", "**.example.net", false},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + (c.group ? c.group : "(null)"));
    EXPECT_EQ(GroupName::match(c.name, c.group), c.expected);
  }

  EXPECT_TRUE(GroupName::hasSuffix("ab", "b"));
  EXPECT_FALSE(GroupName::hasSuffix("b", "b"));
  EXPECT_FALSE(GroupName::hasSuffix("b", ""));
  EXPECT_FALSE(GroupName::hasSuffix("ba", "b"));
}

TEST(GroupName, UnencryptedDevices) {
  using trelk::GroupName;
  EXPECT_TRUE(GroupName::isUnencryptedDevice("cam.lab.example.net"));
  EXPECT_TRUE(GroupName::isUnencryptedDevice("x.devices.example.com"));
  EXPECT_TRUE(GroupName::isUnencryptedDevice("a.b.test.example.org"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice(".lab.example.net"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice("cam.LAB.example.net"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice("cam.lab.example.net.evil.com"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice("cam.example.net"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice("camlab.example.net"));
  EXPECT_FALSE(GroupName::isUnencryptedDevice(""));
}

}  // namespace

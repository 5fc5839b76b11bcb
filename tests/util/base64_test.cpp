#include "util/base64.h"

#include <gtest/gtest.h>

namespace {

std::string enc(const std::string& s) {
  return base64_encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}
std::string encUrl(const std::string& s) {
  return base64_urlsafe_encode(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned>(s.size()));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(enc(v.first), v.second);
    EXPECT_EQ(base64_decode(v.second), v.first);
  }
}

TEST(Base64, DecodeStopsAtPaddingOrForeignCharacter) {
  EXPECT_EQ(base64_decode("TWFu"), "Man");
  EXPECT_EQ(base64_decode("TWE="), "Ma");
  EXPECT_EQ(base64_decode("TWE"), "Ma");
  EXPECT_EQ(base64_decode("TW Fu"), "M");
  EXPECT_EQ(base64_decode("T"), "");
  EXPECT_EQ(base64_decode("TWFu\nTWFu"), "Man");
  EXPECT_EQ(base64_decode("TWFu-w"), "Man");
}

TEST(Base64, UrlSafeAlphabetAndTildePadding) {
  EXPECT_EQ(encUrl("Ma"), "TWE~");
  EXPECT_EQ(encUrl(std::string(1, '\xFB')), "-w~~");
  EXPECT_EQ(encUrl(std::string("\xFB\xFF\xBF", 3)), "-_-_");
  EXPECT_EQ(base64_urlsafe_decode("-w~~"), std::string(1, '\xFB'));
  EXPECT_EQ(base64_urlsafe_decode("-_-_"), std::string("\xFB\xFF\xBF", 3));
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode(enc(part)), part);
    EXPECT_EQ(base64_urlsafe_decode(encUrl(part)), part);
  }
}

}  // namespace

#include "base/text_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace trelk {
namespace {

TEST(TextHelpers, CaseConversionTouchesOnlyAsciiLetters) {
  EXPECT_EQ(to_uppercase("stun_2.Debug"), "STUN_2.DEBUG");
  EXPECT_EQ(to_lowercase("stun_2.Debug"), "stun_2.debug");
  // Bytes outside a-z and A-Z, including those above 0x7F, stay as they are.
  const std::string high("\xC3\xA4\xE9-@[`{~\x7F", 10);
  EXPECT_EQ(to_uppercase(high), high);
  EXPECT_EQ(to_lowercase(high), high);
  EXPECT_EQ(to_uppercase(std::string("a\0b", 3)), std::string("A\0B", 3));
  EXPECT_EQ(to_lowercase(""), "");
}

TEST(TextHelpers, NameOnlyPointsAfterTheLastSeparatorOfEitherKind) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"a/b\\c.cpp", "c.cpp"}, {"a\\b/c.cpp", "c.cpp"}, {"main.cpp", "main.cpp"},
      {"/abs/dir/", ""},       {"dir\\", ""},           {"", ""},
  };
  for (const Case& c : cases) {
    const char* got = nameOnly(c.path);
    EXPECT_STREQ(got, c.name) << c.path;
    // Never a copy: the result points into the argument.
    EXPECT_EQ(got, c.path + std::strlen(c.path) - std::strlen(c.name)) << c.path;
  }
}

}  // namespace
}  // namespace trelk

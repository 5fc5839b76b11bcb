#include "util/string_utils.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

TEST(Replace, ReplacesLeftToRightWithoutRescanningInsertedText) {
  struct Case {
    std::string in, from, to, out;
    bool changed;
  } cases[] = {
      {"aaa", "a", "aa", "aaaaaa", true},
      {"abc", "x", "y", "abc", false},
      {"a.b.c", ".", "::", "a::b::c", true},
      {"abab", "ab", "", "", true},
      {"abc", "", "z", "abc", false},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(replace(s, c.from, c.to), c.changed) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(EndsWith, RequiresStrictlyLongerText) {
  EXPECT_TRUE(endsWith("file.tpt", ".tpt"));
  EXPECT_FALSE(endsWith(".tpt", ".tpt"));
  EXPECT_TRUE(endsWith("x", ""));
  EXPECT_FALSE(endsWith("", ""));
  EXPECT_FALSE(endsWith("file.tpl", ".tpt"));
}

TEST(Strip, RemovesSetCharactersAtBothEnds) {
  EXPECT_EQ(strip("  a  ", " "), "a");
  EXPECT_EQ(strip("   ", " "), "");
  EXPECT_EQ(strip("xay", "xy"), "a");
  EXPECT_EQ(strip("", " "), "");
  EXPECT_EQ(strip(" a ", ""), " a ");
  EXPECT_EQ(strip("\r\n a b \n", " \r\n"), "a b");
}

TEST(Tokenize, DropsEmptyPiecesAndKeepsWhatTheListHeld) {
  std::vector<std::string> tokens{"kept"};
  tokenize(",a,,b,", ",", tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "a", "b"}));

  tokens.clear();
  tokenize("host=a; port=5", "=; ", tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"host", "a", "port", "5"}));

  tokens.clear();
  tokenize("a b", std::string(" \0,", 3), tokens);  // the set ends at its NUL
  tokenize("c,d", std::string(" \0,", 3), tokens);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c,d"}));
}

TEST(ExtractExtension, NeedsAtLeastOneCharacterAfterTheDot) {
  EXPECT_EQ(extractExtension("dir/file.zip"), "zip");
  EXPECT_EQ(extractExtension("file."), "");
  EXPECT_EQ(extractExtension("file"), "");
  EXPECT_EQ(extractExtension("a.tar.gz"), "gz");
  EXPECT_EQ(extractExtension("dir.d/file"), "");
}

TEST(HtmlEscape, WritesMarkupCharactersAsReferences) {
  EXPECT_EQ(htmlEscape("<a href=\"x\" title='y'>&amp;</a>"),
            "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;");
  EXPECT_EQ(htmlEscape(std::string("plain \xc3\xbc\0", 9)), std::string("plain \xc3\xbc\0", 9));
}

TEST(StringUtils, ControlBytesAreFoundAndEscapedOntoOneLine) {
  struct Case {
    std::string in;
    bool control;
    std::string escaped;
  } cases[] = {
      {"plain \xc3\xbc \\n", false, "plain \xc3\xbc \\n"},
      {"a\nb\r\tc", true, "a\\nb\\r\\tc"},
      {std::string("x\0\x1f\x7f", 4), true, "x\\x00\\x1f\\x7f"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasControlByte(c.in), c.control) << c.escaped;
    EXPECT_EQ(escapeControlBytes(c.in), c.escaped);
  }
}

}  // namespace
}  // namespace trelk

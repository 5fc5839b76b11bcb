#include "template_engine/lex.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "small_stack.h"

namespace TPT {
namespace {

struct Tok {
  int type;
  std::string value;
  unsigned line;
  unsigned column;
  bool operator==(const Tok& o) const {
    return type == o.type && value == o.value && line == o.line && column == o.column;
  }
};

std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << toktypestr(t.type) << " '" << t.value << "' " << t.line << ":" << t.column << "}";
}

// Every token up to and including eof.
std::vector<Tok> lexAll(const std::string& text, bool strict) {
  Buffer b(text.data(), text.size());
  Lex lex(b);
  std::vector<Tok> out;
  for (size_t guard = 0; guard <= text.size() + 1; ++guard) {
    const Lex::TokenType t = strict ? lex.getstricttoken() : lex.getloosetoken();
    out.push_back({t.type, t.value, t.line, t.column});
    if (t.type == token_eof) break;
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Tok> tokens;
};

const std::vector<Case> kLoose = {
    {"blanks before @< vanish", "a  @<b",
     {{token_text, "a", 1, 1}, {token_whitespace, "", 1, 2}, {token_text, "b", 1, 6}, {token_eof, "", 1, 7}}},
    {"@> eats what follows", "a@>  \n  b",
     {{token_text, "a", 1, 1}, {token_whitespace, "", 1, 2}, {token_text, "b", 2, 3}, {token_eof, "", 2, 4}}},
    {"brace takes its line end", "{  \n", {{token_openbrace, "{  \n", 1, 1}, {token_eof, "", 2, 1}}},
    {"brace takes a comment", "} @#c\n", {{token_closebrace, "} @#c\n", 1, 1}, {token_eof, "", 2, 1}}},
    {"brace takes one line break only", "{\n\n",
     {{token_openbrace, "{\n", 1, 1}, {token_whitespace, "\n", 2, 1}, {token_eof, "", 3, 1}}},
    {"comment line in column 1", "@# c\nx", {{token_comment, "@# c\n", 1, 1}, {token_text, "x", 2, 1}, {token_eof, "", 2, 2}}},
    {"comment after text keeps the break", "x@# c\ny",
     {{token_text, "x", 1, 1},
      {token_comment, "@# c", 1, 2},
      {token_whitespace, "\n", 1, 6},
      {token_text, "y", 2, 1},
      {token_eof, "", 2, 2}}},
    {"blanks go with a comment", "x  @# c\ny",
     {{token_text, "x", 1, 1},
      {token_comment, "@# c", 1, 4},
      {token_whitespace, "\n", 1, 8},
      {token_text, "y", 2, 1},
      {token_eof, "", 2, 2}}},
    {"comment ended by a backslash", "x@# c\\\ny",
     {{token_text, "x", 1, 1},
      {token_comment, "@# c", 1, 2},
      {token_joinline, "\n", 1, 6},
      {token_text, "y", 2, 1},
      {token_eof, "", 2, 2}}},
    {"column 1 comment ended by a backslash", "@# c\\\ny",
     {{token_comment, "@# c", 1, 1}, {token_joinline, "\n", 1, 5}, {token_text, "y", 2, 1}, {token_eof, "", 2, 2}}},
    {"joinline", "a\\\nb", {{token_text, "a", 1, 1}, {token_joinline, "\n", 1, 2}, {token_text, "b", 2, 1}, {token_eof, "", 2, 2}}},
    {"escaped dollar", "\\$", {{token_escape, "$", 1, 1}, {token_eof, "", 1, 3}}},
    {"backslash at the end", "\\", {{token_text, "\\", 1, 1}, {token_eof, "", 1, 2}}},
    {"dollar and digit", "$1", {{token_text, "$", 1, 1}, {token_text, "1", 1, 2}, {token_eof, "", 1, 3}}},
    {"at and digit", "@1", {{token_text, "@", 1, 1}, {token_text, "1", 1, 2}, {token_eof, "", 1, 3}}},
    {"at at the end", "@", {{token_text, "@", 1, 1}, {token_eof, "", 1, 2}}},
    {"macro call after text", "a@b", {{token_text, "a", 1, 1}, {token_usermacro, "@b", 1, 2}, {token_eof, "", 1, 4}}},
    {"substitution", "${a[${i}].b}x",
     {{token_id, "${a[${i}].b}", 1, 1}, {token_text, "x", 1, 13}, {token_eof, "", 1, 14}}},
    {"bad substitution", "${a b}", {{token_error, "${a", 1, 1}, {token_whitespace, " ", 1, 4}, {token_text, "b", 1, 5},
                                   {token_closebrace, "}", 1, 6}, {token_eof, "", 1, 7}}},
    {"unterminated substitution", "${a", {{token_error, "${a", 1, 1}, {token_eof, "", 1, 4}}},
    {"shebang at the start", "#!/bin/tpt \\\nab", {{token_comment, "", 1, 1}, {token_text, "ab", 2, 1}, {token_eof, "", 2, 3}}},
    {"shebang later is text", "a\n#!x",
     {{token_text, "a", 1, 1}, {token_whitespace, "\n", 1, 2}, {token_text, "#!x", 2, 1}, {token_eof, "", 2, 4}}},
    {"line ends", "a\rb\nc\r\nd",
     {{token_text, "a", 1, 1},
      {token_whitespace, "\r", 1, 2},
      {token_text, "b", 2, 1},
      {token_whitespace, "\n", 2, 2},
      {token_text, "c", 3, 1},
      {token_whitespace, "\r\n", 3, 2},
      {token_text, "d", 4, 1},
      {token_eof, "", 4, 2}}},
    {"blank run counts its lines", "a \n\t\r\nb",
     {{token_text, "a", 1, 1}, {token_whitespace, " \n\t\r\n", 1, 2}, {token_text, "b", 3, 1}, {token_eof, "", 3, 2}}},
    {"NUL ends the text", std::string("a\0b", 3), {{token_text, "a", 1, 1}, {token_eof, "", 1, 2}}},
    {"high bytes are text", "\xc3\xa9@\xc3", {{token_text, "\xc3\xa9", 1, 1}, {token_text, "@", 1, 3},
                                             {token_text, "\xc3", 1, 4}, {token_eof, "", 1, 5}}},
    {"ignoreindent", "@ignoreindent\n  x\n",
     {{token_comment, "@ignoreindent", 1, 1},
      {token_whitespace, "\n", 1, 14},
      {token_whitespace, "", 2, 1},
      {token_text, "x", 2, 3},
      {token_whitespace, "\n", 2, 4},
      {token_eof, "", 3, 1}}},
    {"noignoreindent", "@tpt_ignoreindent@noignoreindent\n  x",
     {{token_comment, "@tpt_ignoreindent", 1, 1},
      {token_comment, "@noignoreindent", 1, 18},
      {token_whitespace, "\n", 1, 33},
      {token_whitespace, "  ", 2, 1},
      {token_text, "x", 2, 3},
      {token_eof, "", 2, 4}}},
    {"ignoreblankline", "@ignoreblankline\n\nx\n",
     {{token_comment, "@ignoreblankline", 1, 1},
      {token_whitespace, "\n", 1, 17},
      {token_whitespace, "", 2, 1},
      {token_text, "x", 3, 1},
      {token_whitespace, "\n", 3, 2},
      {token_eof, "", 4, 1}}},
    {"noignoreblankline", "@tpt_ignoreblankline@tpt_noignoreblankline\n\n",
     {{token_comment, "@tpt_ignoreblankline", 1, 1},
      {token_comment, "@tpt_noignoreblankline", 1, 21},
      {token_whitespace, "\n", 1, 43},
      {token_whitespace, "\n", 2, 1},
      {token_eof, "", 3, 1}}},
};

const std::vector<Case> kStrict = {
    {"string escapes", "'a\\tb\\q\\n\\a\\r' \"x'y\"",
     {{token_string, "a\tbq\n\a\r", 1, 1}, {token_string, "x'y", 1, 16}, {token_eof, "", 1, 21}}},
    {"break inside a string", "'ab\ncd'",
     {{token_error, "ab", 1, 1}, {token_id, "cd", 2, 1}, {token_error, "", 2, 3}, {token_eof, "", 2, 4}}},
    {"end inside a string", "\"ab", {{token_error, "ab", 1, 1}, {token_eof, "", 1, 4}}},
    {"not and not-equal", "! !=x", {{token_operator, "!", 1, 1}, {token_relop, "!=", 1, 3}, {token_id, "x", 1, 5}, {token_eof, "", 1, 6}}},
    {"logical operators", "&&||^^",
     {{token_operator, "&&", 1, 1}, {token_operator, "||", 1, 3}, {token_operator, "^^", 1, 5}, {token_eof, "", 1, 7}}},
    {"single ampersand", "&a|^", {{token_error, "&", 1, 1}, {token_id, "a", 1, 2}, {token_error, "|", 1, 3},
                                  {token_error, "^", 1, 4}, {token_eof, "", 1, 5}}},
    {"arithmetic", "+-*/%", {{token_operator, "+", 1, 1}, {token_operator, "-", 1, 2}, {token_operator, "*", 1, 3},
                              {token_operator, "/", 1, 4}, {token_operator, "%", 1, 5}, {token_eof, "", 1, 6}}},
    {"relops", "< <= > >= = ==",
     {{token_relop, "<", 1, 1},
      {token_relop, "<=", 1, 3},
      {token_relop, ">", 1, 6},
      {token_relop, ">=", 1, 8},
      {token_relop, "=", 1, 11},
      {token_relop, "==", 1, 13},
      {token_eof, "", 1, 15}}},
    {"integers", "12 0345x", {{token_integer, "12", 1, 1}, {token_integer, "0345", 1, 4}, {token_id, "x", 1, 8}, {token_eof, "", 1, 9}}},
    {"ids with subscripts", "a.b[1][${i}] _x[c[2]](${y})",
     {{token_id, "a.b[1][${i}]", 1, 1},
      {token_id, "_x[c[2]]", 1, 14},
      {token_openparen, "(", 1, 22},
      {token_id, "${y}", 1, 23},
      {token_closeparen, ")", 1, 27},
      {token_eof, "", 1, 28}}},
    {"unterminated subscript", "a[1", {{token_error, "a[1", 1, 1}, {token_eof, "", 1, 4}}},
    {"comments and blanks skipped", "( @# note\n ,\t)",
     {{token_openparen, "(", 1, 1}, {token_comma, ",", 2, 2}, {token_closeparen, ")", 2, 4}, {token_eof, "", 2, 5}}},
    {"other characters", "#~", {{token_error, "#", 1, 1}, {token_error, "~", 1, 2}, {token_eof, "", 1, 3}}},
};

TEST(LexTest, LooseTokens) {
  for (const Case& c : kLoose) EXPECT_EQ(lexAll(c.text, false), c.tokens) << c.name;
}

TEST(LexTest, StrictTokens) {
  for (const Case& c : kStrict) EXPECT_EQ(lexAll(c.text, true), c.tokens) << c.name;
}

TEST(LexTest, ReservedWords) {
  const std::pair<const char*, TokenTypes> words[] = {
      {"include", token_include}, {"includetext", token_includetext}, {"using", token_using},
      {"set", token_set},         {"setif", token_setif},             {"push", token_push},
      {"pop", token_pop},         {"unset", token_unset},             {"keys", token_keys},
      {"macro", token_macro},     {"foreach", token_foreach},         {"while", token_while},
      {"next", token_next},       {"last", token_last},               {"if", token_if},
      {"else", token_else},       {"elsif", token_elsif},             {"compare", token_compare},
      {"comp", token_compare},    {"strcmp", token_compare},          {"empty", token_empty},
      {"size", token_size},       {"rand", token_rand},               {"isscalar", token_isscalar},
      {"isarray", token_isarray}, {"ishash", token_ishash},           {"iff", token_usermacro},
      {"a.b_1", token_usermacro}, {"_x", token_usermacro},
  };
  for (const auto& w : words) {
    const std::string text = std::string("@") + w.first + "(";
    const std::vector<Tok> expected = {{w.second, text.substr(0, text.size() - 1), 1, 1},
                                       {token_text, "(", 1, static_cast<unsigned>(text.size())},
                                       {token_eof, "", 1, static_cast<unsigned>(text.size() + 1)}};
    EXPECT_EQ(lexAll(text, false), expected) << w.first;
  }
  EXPECT_EQ(token_compare, 38);
}

TEST(LexTest, UngetStepsBackByTheValue) {
  const std::string text = "abc def";
  Buffer b(text.data(), text.size());
  Lex lex(b);
  const Lex::TokenType first = lex.getloosetoken();
  lex.unget(first);
  EXPECT_EQ(lex.index(), 0u);
  const Lex::TokenType again = lex.getloosetoken();
  EXPECT_EQ(again.value, "abc");
  EXPECT_EQ(again.column, 1u);
  (void)lex.getloosetoken();
  EXPECT_EQ(lex.getloosetoken().column, 5u);
}

struct BlockCase {
  const char* name;
  std::string text;
  bool failed;
  std::string block;
  unsigned line;
  Tok next;  // the token read after getblock
};

TEST(LexTest, GetBlock) {
  const BlockCase cases[] = {
      {"nested braces", " \n {a{b}c}rest", false, "{a{b}c}", 2, {token_text, "rest", 2, 9}},
      {"backslashes put back", "{a\\\nb\\$\\\\}", false, "{a\\\nb\\$\\\\}", 1, {token_eof, "", 2, 7}},
      {"line after the brace", "\n{  \nx\n}\n", false, "{  \nx\n}\n", 3, {token_eof, "", 5, 1}},
      {"first token no brace", "x {}", true, "", 0, {token_whitespace, " ", 1, 2}},
      {"blank then no brace", " \nx{}", true, "", 0, {token_text, "x", 2, 1}},
      {"end inside the block", "{a{b}", true, "", 0, {token_eof, "", 1, 6}},
  };
  for (const BlockCase& c : cases) {
    Buffer b(c.text.data(), c.text.size());
    Lex lex(b);
    std::string text;
    unsigned line = 0;
    EXPECT_EQ(lex.getblock(text, line), c.failed) << c.name;
    if (!c.failed) {
      EXPECT_EQ(text, c.block) << c.name;
      EXPECT_EQ(line, c.line) << c.name;
    }
    const Lex::TokenType t = lex.getloosetoken();
    EXPECT_EQ((Tok{t.type, t.value, t.line, t.column}), c.next) << c.name;

    Buffer b2(c.text.data(), c.text.size());
    Lex skip(b2);
    EXPECT_EQ(skip.ignoreblock(), c.failed) << c.name;
    EXPECT_EQ(skip.index(), lex.index() - t.value.size()) << c.name;
  }
}

TEST(LexTest, DeepNestingGivesAnErrorTokenOnASmallStack) {
  test::runOnSmallStack([] {
    const size_t depth = 100000;
    std::string subst;
    for (size_t i = 0; i < depth; ++i) subst += "${a[";
    std::string brackets = "x" + std::string(depth, '[');
    std::string braces(depth, '{');
    for (const std::string* text : {&subst, &brackets}) {
      for (bool strict : {false, true}) {
        if (text == &brackets && !strict) continue;  // brackets nest in strict names only
        Buffer b(text->data(), text->size());
        Lex lex(b);
        Lex::TokenType t = strict ? lex.getstricttoken() : lex.getloosetoken();
        EXPECT_EQ(t.type, token_error);
        EXPECT_LE(t.value.size(), 4 * (Lex::kMaxNameDepth + 2));
        size_t tokens = 1;
        while (t.type != token_eof && tokens <= text->size()) {
          t = strict ? lex.getstricttoken() : lex.getloosetoken();
          ++tokens;
        }
        EXPECT_EQ(t.type, token_eof);
      }
    }
    Buffer b(braces.data(), braces.size());
    Lex lex(b);
    std::string text;
    unsigned line = 0;
    EXPECT_TRUE(lex.getblock(text, line));
  });
}

}  // namespace
}  // namespace TPT

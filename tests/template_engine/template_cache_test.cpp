// Covers template_engine/template_cache.cpp and template_engine/token_memo.cpp: included files
// read once and again when they change, the cap, replayed tokens equal to a fresh lexing, and
// compiled parameter lists read as their tokens are.
#include <sys/stat.h>

#include <fcntl.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "support/temp_dir.h"
#include "template_engine/lex.h"
#include "template_engine/template_cache.h"
#include "template_support.h"

namespace TPT {
namespace {

class TemplateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { templatecache().clear(); }
  void TearDown() override { templatecache().clear(); }

  // A modification time of its own, so that a rewrite within one clock tick is still seen.
  static void setTime(const std::string& path, long seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
  }

  trelk::test::TempDir dir_;
};

TEST_F(TemplateCacheTest, AChangedFileIsReadAgain) {
  const std::string path = trelk::test::inDir(dir_, "part.tpt");
  trelk::test::writeFile(path, "one ${x}");
  setTime(path, 1000);
  const std::string page = "@set(x, 1)@include('part.tpt')";
  EXPECT_EQ("one 1", test::render(page, nullptr, {dir_.str()}).output);
  const auto first = templatecache().get(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, templatecache().get(path));  // unchanged: the same reading

  // Same size, other bytes, other time.
  trelk::test::writeFile(path, "two ${x}");
  setTime(path, 2000);
  EXPECT_EQ("two 1", test::render(page, nullptr, {dir_.str()}).output);
  // Same time, other size.
  trelk::test::writeFile(path, "three ${x}");
  setTime(path, 2000);
  EXPECT_EQ("three 1", test::render(page, nullptr, {dir_.str()}).output);
  EXPECT_EQ(1u, templatecache().size());
}

TEST_F(TemplateCacheTest, ARewriteWithinOneClockTickIsSeen) {
  // Same size and the same time, as two writes within one tick of the file system's clock give.
  const std::string path = trelk::test::inDir(dir_, "racy.tpt");
  const long now = static_cast<long>(std::time(nullptr));
  trelk::test::writeFile(path, "first");
  setTime(path, now);
  EXPECT_EQ("first", templatecache().get(path)->text);
  trelk::test::writeFile(path, "other");
  setTime(path, now);
  EXPECT_EQ("other", templatecache().get(path)->text);
  // Once the time lies in the past the reading is kept.
  setTime(path, now - 10);
  const auto settled = templatecache().get(path);
  EXPECT_TRUE(settled->settled);
  EXPECT_EQ(settled, templatecache().get(path));
}

TEST_F(TemplateCacheTest, UnreadableEmptyOrRemovedFilesAreNotKept) {
  const std::string empty = trelk::test::inDir(dir_, "empty.tpt");
  trelk::test::writeFile(empty, "");
  EXPECT_FALSE(templatecache().get(empty));
  EXPECT_FALSE(templatecache().get(trelk::test::inDir(dir_, "missing.tpt")));
  EXPECT_FALSE(templatecache().get(dir_.str()));
  EXPECT_EQ(0u, templatecache().size());

  const std::string path = trelk::test::inDir(dir_, "gone.tpt");
  trelk::test::writeFile(path, "here");
  ASSERT_TRUE(templatecache().get(path));
  EXPECT_EQ(1u, templatecache().size());
  ASSERT_EQ(0, ::unlink(path.c_str()));
  EXPECT_FALSE(templatecache().get(path));
  EXPECT_EQ(0u, templatecache().size());
  const test::Rendered r = test::render("@include('gone.tpt')", nullptr, {dir_.str()});
  EXPECT_EQ(std::vector<std::string>{"File Error: Could not read gone.tpt at line 1"}, r.errors);
}

TEST_F(TemplateCacheTest, NeverHoldsMoreThanItsCap) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < TemplateCache::kMaxEntries + 8; ++i) {
    paths.push_back(trelk::test::inDir(dir_, "f" + std::to_string(i) + ".tpt"));
    trelk::test::writeFile(paths.back(), "file " + std::to_string(i));
    setTime(paths.back(), 1000);
    const auto got = templatecache().get(paths.back());
    ASSERT_TRUE(got);
    EXPECT_EQ("file " + std::to_string(i), got->text);
    EXPECT_LE(templatecache().size(), TemplateCache::kMaxEntries);
  }
  // The newest are kept, the oldest made room; an evicted file is read again on demand.
  const auto newest = templatecache().get(paths.back());
  EXPECT_EQ(newest, templatecache().get(paths.back()));
  EXPECT_EQ("file 0", templatecache().get(paths.front())->text);
  EXPECT_EQ(TemplateCache::kMaxEntries, templatecache().size());
}

TEST_F(TemplateCacheTest, ThreadsShareOneReadingAndItsCompiledForm) {
  const std::string path = trelk::test::inDir(dir_, "shared.tpt");
  trelk::test::writeFile(path, "@foreach v (list3) {<${v}>}");
  setTime(path, 1000);
  Symbols s(false);
  ASSERT_FALSE(s.set("list3", std::vector<std::string>{"one", "two", "three"}));
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const test::Rendered r = test::render("@include('shared.tpt')", &s, {dir_.str()});
        if (r.output != "<one><two><three>" || !r.errors.empty()) ++wrong[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(4, 0), wrong);
  EXPECT_EQ(1u, templatecache().size());
}

TEST_F(TemplateCacheTest, LargeFilesAreGivenButNotKept) {
  const std::string path = trelk::test::inDir(dir_, "large.tpt");
  trelk::test::writeFile(path, std::string(TemplateCache::kMaxFileBytes + 1, 'x'));
  setTime(path, 1000);
  const auto got = templatecache().get(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(TemplateCache::kMaxFileBytes + 1, got->text.size());
  EXPECT_EQ(0u, templatecache().size());
}

// Every token of the text, lexed in the given modes, twice over the same buffer: the second pass
// comes from the memo and must equal the first, and both a lexer without a memo.
std::vector<std::string> tokens(const std::string& text, bool memoize, bool strict) {
  // Without a memo the buffer is lexed afresh on both passes.
  Buffer buf(text.c_str(), text.size());
  if (memoize) buf.memoize();
  Lex lex(buf);
  std::vector<std::string> out;
  for (int pass = 0; pass < 2; ++pass) {
    lex.restore(0, 1, 1);
    for (int i = 0; i < 10000; ++i) {
      const Lex::TokenType t = strict ? lex.getstricttoken() : lex.getloosetoken();
      out.push_back(std::to_string(t.type) + ":" + std::to_string(t.line) + ":" +
                    std::to_string(t.column) + ":" + t.value + "@" + std::to_string(lex.index()) +
                    "/" + std::to_string(lex.getlineno()) + "." + std::to_string(lex.getcolumn()));
      if (t.type == token_eof) break;
    }
  }
  return out;
}

TEST(TokenMemoTest, ReplayedTokensEqualAFreshLexing) {
  const std::string texts[] = {
      "plain text ${a.b[${c}]} @if (x == 'y') {a} @else {b}\n",
      "#!/bin/tpt\\\nfirst @# comment\n  @# indented comment\n@ignoreindent\n    in\n",
      "@ignoreblankline\n\n@noignoreblankline\n\nx @< y @>   z \\\n joined \\$ \\@",
      "@foreach x (list) {\r\n${x}\r\n}\r\n'unterminated \"str\\n\" 12+3 && || != <= a[1]",
      "{ {} @macro(m, a) {${a}} @m(1) } trailing \\",
      std::string("nul \0 ends", 10).c_str(),
  };
  for (const std::string& text : texts) {
    for (bool strict : {false, true}) {
      const std::vector<std::string> plain = tokens(text, false, strict);
      EXPECT_EQ(plain, tokens(text, true, strict)) << text;
      ASSERT_EQ(0u, plain.size() % 2);
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + plain.size() / 2,
                             plain.begin() + plain.size() / 2))
          << text;
    }
  }
}

// A text at the top of a processor on memory is read token by token; the same text from a file
// comes from the cache with its compiled form from the start, its plain parameter lists compiled:
// the first render reads each list ahead and the second replays it. All three must agree, output
// and messages with their line numbers, budgets included.
TEST_F(TemplateCacheTest, CompiledParameterListsRenderAsTheirTokens) {
  const std::string texts[] = {
      "@uc(a, 'b<', 12)|@concat()|@concat( )|@lpad(a, 5, '.')\n",
      "@macro(m, x, y) {[${x}|${y}]}@m(a, 'q')@m(a)@m()@m(h.k, 3, 'extra')",
      "@foreach x (list, 'y', 7) {${x},}|@foreach (list) {${.}}",
      "@uc(a,\n 'b'\n)\n@uc(a b)\n@uc(a,)\n@uc(a, @uc('z'))\n@uc(1 + 2, a)\n@bogus(\n",
      "@uc(a @# note\n , 'c')@uc(  'spaced'  ,\t a )\n@uc('open\n",
      "@include('inc.tpt')@include('missing.tpt')@include(a, 'x')\n@include()",
      "@uc(${n}.k, h.${m}, list[1], list[${i}])",
      "@if (a == 'alpha') {x}@if (i == 2) {y}@else {n}@uc(a != 2, 3 >= 'x', i < list)\n"
      "@if (list == 1) {z}\n@if (h.k <= a) {w} @elsif (\n i\n > 1) {v}@if (i == 2 == 1) {u}@if (i ==) {t}",
      // The copying budget runs out inside a list that spans lines; one list too long to compile.
      "@if (a) {yes}@uc(big)\n@uc(big, big)\n@uc(big, big, big, big, big, big, big, big, big, big,\n"
      " big, big, big, big, big, big)\n@uc(a,\n big, big)\nafter @uc(a)\n",
      "@uc(a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a)",
  };
  const std::string include = trelk::test::inDir(dir_, "inc.tpt");
  trelk::test::writeFile(include, "<${a}>@uc(a, 'i')");
  Symbols symbols(false);
  ASSERT_FALSE(symbols.set("a", "alpha"));
  ASSERT_FALSE(symbols.set("n", "h"));
  ASSERT_FALSE(symbols.set("m", "k"));
  ASSERT_FALSE(symbols.set("i", "2"));
  ASSERT_FALSE(symbols.set("list", std::vector<std::string>{"l0", "l1", "l2"}));
  ASSERT_FALSE(symbols.set("h", std::map<std::string, std::string>{{"k", "v"}}));
  ASSERT_FALSE(symbols.set("big", std::vector<std::string>(100000, "b")));
  int n = 0;
  for (const std::string& text : texts) {
    const test::Rendered tokens = test::render(text, &symbols, {dir_.str()});
    const std::string path = trelk::test::inDir(dir_, "case" + std::to_string(n++) + ".tpt");
    trelk::test::writeFile(path, text);
    for (int pass = 0; pass < 2; ++pass) {
      Parser p(path.c_str(), symbols);
      p.addincludepath(dir_.str().c_str());
      const std::string output = p.run();
      std::vector<std::string> errors;
      (void)p.geterrorlist(errors);
      EXPECT_EQ(tokens.output, output) << text << " pass " << pass;
      EXPECT_EQ(tokens.errors, errors) << text << " pass " << pass;
    }
  }
}

TEST(TokenMemoTest, ParameterListsPastItsBoundsAreReadTokenByToken) {
  TokenMemo memo(10, false);  // room for 4116 bytes of kept text
  TokenMemo::State at;
  auto big = std::make_shared<TokenMemo::ParamList>();
  big->plain = true;
  big->values.resize(1);
  big->values[0].left.text = std::string(5000, 'x');
  memo.addlist(at, big);
  // Kept as not plain: the list is neither read ahead again nor replayed.
  ASSERT_NE(nullptr, memo.findlist(at));
  EXPECT_FALSE(memo.findlist(at)->plain);
  auto small = std::make_shared<TokenMemo::ParamList>();
  small->plain = true;
  for (size_t i = 0; memo.listroom(); ++i) {
    at.offset = i + 1;
    memo.addlist(at, small);
    ASSERT_LT(i, 100000u);
  }
  at.offset += 1;
  memo.addlist(at, small);
  EXPECT_EQ(nullptr, memo.findlist(at));
}

TEST(TokenMemoTest, KeepsMemoryInProportionToTheText) {
  // One-byte tokens read from four start columns: more than the memo keeps for this text.
  const std::string text(20000, '{');
  TokenMemo memo(text.size(), false);
  Buffer buf(text.c_str(), text.size());
  buf.setmemo(std::shared_ptr<TokenMemo>(&memo, [](TokenMemo*) {}));
  Lex lex(buf);
  for (unsigned pass = 0; pass < 4; ++pass) {
    lex.restore(0, 1, 1 + pass % 2 + pass / 2 * 7);
    size_t n = 0;
    while (lex.getloosetoken().type != token_eof) ++n;
    EXPECT_EQ(text.size(), n);
  }
  EXPECT_LE(memo.size(), text.size() + 64);
  const std::string big(400000, 'a');
  TokenMemo small(10, false);
  TokenMemo::State from;
  Lex::TokenType t;
  t.value = big;
  small.add(from, t, from);
  EXPECT_EQ(0u, small.size());  // more text than the memo's byte budget
}

}  // namespace
}  // namespace TPT

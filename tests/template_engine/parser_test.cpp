/*
 * Renders small templates and compares the exact output and the ordered error messages with
 * written expectations or, for arithmetic and random numbers, with lines printed by a Python
 * script. Many cases go through test::render, which returns output and errors together; others
 * drive Parser directly, where return values, constructors, added functions or a second run
 * matter. Symbols and Parser calls that return a bool give true for trouble, hence the many
 * EXPECT_FALSE checks on success. The IncludeTest fixture builds a directory tree for include
 * lookups. The later tests run costly or deeply nested templates on a small stack and take the
 * expected limits from Parser_Impl's constants.
 */
#include "template_engine/parser.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "small_stack.h"
#include "support/file_text.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "template_engine/parser_impl.h"
#include "template_support.h"

namespace TPT {
namespace {

using test::render;

std::string here() { return trelk::test::testSourcePath("template_engine"); }

// The lines a command prints.
std::vector<std::string> linesOf(const std::string& command) {
  // Stays empty when the command cannot be started. Callers assert the number of lines, so a
  // script that fails to run or stops early shows up there.
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return lines;
  std::string current;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) current.append(buf, n);
  pclose(p);
  // Splitting waits until all output is collected, because a line may straddle two reads of the
  // buffer.
  std::istringstream in(current);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// An expression without its surrounding @eval( ), the text it must render to, and the complete
// list of messages in order. An empty list means that no message may appear.
struct ExprCase {
  const char* expr;
  const char* value;
  std::vector<std::string> errors;
};

TEST(ParserTest, ExpressionsOneLineEach) {
  Symbols s(false);
  ASSERT_FALSE(s.set("list3", std::vector<std::string>{"a", "b", "c"}));
  ASSERT_FALSE(s.set("hash2", std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  // Arithmetic is on signed 64-bit integers: division truncates toward zero (-7 / 2 is -3, and -7
  // % 3 leaves -1) and overflow wraps to the other end of the range. Texts made of digits compare
  // as numbers, so '10' equals '010'. In @size('', 'x', list3) the empty text counts 0, 'x' counts
  // 1 and the list 3, giving 4, while a hash of two entries counts 4. After the syntax error in (1
  // 2) the two closing parentheses left over come out as plain text.
  const ExprCase cases[] = {
      {"1 + 2 * 3", "7", {}},
      {"(1 + 2) * 3", "9", {}},
      {"7 / 2", "3", {}},
      {"-7 / 2", "-3", {}},
      {"-7 % 3", "-1", {}},
      {"-(1 + 2)", "-3", {}},
      {"1 && 0 || 1", "1", {}},
      {"2 ^^ 3", "0", {}},
      {"'10' == '010'", "1", {}},
      {"'a' < 'b'", "1", {}},
      {"'abc' == 'abd'", "0", {}},
      {"'abc'", "abc", {}},
      {"1 < 2 < 3", "1", {}},
      {"5 = 3", "5", {}},
      {"!0", "1", {}},
      {"!'x'", "0", {}},
      {"nosuch", "", {}},
      {"@sum(1,2) + 1", "4", {}},
      {"@compare('a','a')", "0", {}},
      {"@compare('a','b') < 0", "1", {}},
      {"@compare('b','a') > 0", "1", {}},
      {"@compare('ab','a') > 0", "1", {}},
      {"@compare('a')", "-1", {"Error: @compare takes two parameters at line 1"}},
      {"@compare()", "", {"Error: @compare takes two parameters at line 1"}},
      {"@compare('a', 'a', 'b')", "0", {"Warning: @compare ignoring extra parameter(s) at line 1"}},
      {"@compare(list3, 'a')", "", {"Error: Expected scalar expression at line 1"}},
      {"@size('', 'x', list3)", "4", {}},
      {"@size(hash2)", "4", {}},
      {"@size()", "0", {}},
      {"@empty()", "1", {}},
      {"@empty('')", "1", {}},
      {"@empty('x', 'y')", "0", {"Warning: @empty takes one argument at line 1"}},
      {"@empty(list3)", "", {"Error: Expected scalar expression at line 1"}},
      {"@isscalar('x')", "1", {}},
      {"@isarray(list3)", "1", {}},
      {"@ishash(hash2, 1)", "1", {"Warning: @ishash ignoring extra parameters at line 1"}},
      {"@isarray()", "0", {}},
      {"@isscalar(list3, 1)", "0", {"Warning: @isscalar ignoring extra parameters at line 1"}},
      {"@isarray(1, 1)", "0", {"Warning: @isarray ignoring extra parameters at line 1"}},
      {"@rand(1)", "0", {}},
      {"@rand(1, 2)", "0", {"Warning: @rand takes zero or one arguments at line 1"}},
      {"1 / 0", "0", {"Error: division by zero at line 1"}},
      {"1 % 0", "0", {"Error: division by zero at line 1"}},
      {"-9223372036854775807 - 1", "-9223372036854775808", {}},
      {"(-9223372036854775807 - 1) / -1", "-9223372036854775808", {}},
      {"(-9223372036854775807 - 1) % -1", "0", {}},
      {"9223372036854775807 + 1", "-9223372036854775808", {}},
      {"@rand(0)", "0", {"Error: @rand bound is 0 at line 1"}},
      {"(1 2)", "))",
       {"Syntax error, expected ) at line 1", "Syntax error, expected comma or close parenthesis at line 1 near <integer> '2'"}},
  };
  for (const ExprCase& c : cases) {
    const test::Rendered r = render(std::string("@eval(") + c.expr + ")", &s);
    EXPECT_EQ(r.output, c.value) << c.expr;
    EXPECT_EQ(r.errors, c.errors) << c.expr;
  }
  // A negative bound works by its magnitude: -6 gives 0 to 5, a single digit. The draw is random,
  // so it is repeated to give a wrong range a chance to show.
  for (int i = 0; i < 50; ++i) {
    const std::string n = render("@rand(-6)").output;
    ASSERT_EQ(n.size(), 1u);
    EXPECT_GE(n[0], '0');
    EXPECT_LE(n[0], '5');
  }
  // The magnitude of the smallest 64-bit number does not fit a signed 64-bit integer, so this
  // bound needs care when its sign is dropped. The result is random; the check asks only for some
  // output and no message.
  const test::Rendered smallest = render("@rand(-9223372036854775807 - 1)");
  EXPECT_TRUE(smallest.errors.empty());
  EXPECT_FALSE(smallest.output.empty());
}

TEST(ParserTest, ExpressionsMatchTheReference) {
  // The script prints one expression per line, then a tab and the value it worked out. The last
  // argument is the number of lines, which the assertion below repeats.
  const std::vector<std::string> lines =
      linesOf("python3 " + here() + "/expr_reference.py expressions 20261231 400");
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos);
    const std::string expr = line.substr(0, tab);
    EXPECT_EQ(render("@eval(" + expr + ")").output, line.substr(tab + 1)) << expr;
  }
}

TEST(ParserTest, StrToNumAndNumToStr) {
  EXPECT_EQ(str2num(""), 0);
  // Characters are not checked for being digits; each adds its distance from '0'. For "abc" these
  // are 49, 50 and 51, so the result is 49 * 100 + 50 * 10 + 51 = 5451.
  EXPECT_EQ(str2num("abc"), 5451);
  EXPECT_EQ(str2num("-12"), -12);
  // Too many digits wrap modulo 2^64 instead of failing: 2^63 becomes the smallest value, and 2^64
  // + 1 on the next line becomes 1.
  EXPECT_EQ(str2num("9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_EQ(str2num("18446744073709551617"), 1);
  EXPECT_EQ(num2str(0), "0");
  EXPECT_EQ(num2str(-45), "-45");
  // This value has no positive counterpart in the type, so negating it before taking digits would
  // overflow.
  EXPECT_EQ(num2str(std::numeric_limits<long long>::min()), "-9223372036854775808");
}

TEST(ParserTest, Random32MatchesTheReference) {
  const struct {
    uint32_t pid, time;
  } seeds[] = {{1, 0}, {4242, 1767139200}, {65535, 0xffffffffu}};
  for (const auto& seed : seeds) {
    const std::vector<std::string> lines = linesOf("python3 " + here() + "/expr_reference.py random32 " +
                                                   std::to_string(seed.pid) + " " + std::to_string(seed.time) + " 20");
    ASSERT_EQ(lines.size(), 20u);
    // A new state for each seed, since the sequence depends on every draw made before. The lines
    // are compared in the order drawn, so one draw too many or too few shifts all that follow.
    RandomState r;
    random32seed(r, seed.pid, seed.time);
    EXPECT_TRUE(r.seeded);
    for (const std::string& line : lines) EXPECT_EQ(std::to_string(random32next(r)), line) << seed.pid;
  }
}

// Unlike ExprCase, the text is rendered as it stands, so a case may hold a call that is not well
// formed, such as "@length" without parentheses.
struct FuncCase {
  const char* text;
  const char* output;
  std::vector<std::string> errors;
};

TEST(ParserTest, BuiltInFunctions) {
  Symbols s(false);
  ASSERT_FALSE(s.set("four5", std::vector<std::string>{"4", "5"}));
  ASSERT_FALSE(s.set("h", std::map<std::string, std::string>{{"k", "1"}}));
  // A message does not imply empty output: @uc with an extra argument still gives MIXED. @avg
  // leaves a hash out of both sum and count, so @avg(-3, h, four5) is (-3 + 4 + 5) / 3 = 2,
  // whereas @sum reports the hash. A negative or too large length in @substr means the rest of the
  // text. @lc changes ASCII letters alone, so the two bytes of the accented letter stay. Huge
  // @repeat and @lpad sizes are refused with a message.
  const FuncCase cases[] = {
      {"@sum(1, 2, 3)", "6", {}},
      {"@sum(1, four5)", "10", {}},
      {"@sum(1, h)", "1", {"Error reported by function @sum() at line 1"}},
      {"@avg(1, 2)", "1", {}},
      {"@avg()", "0", {}},
      {"@avg(-3, h, four5)", "2", {}},
      {"@length('abc')", "3", {}},
      {"@length()", "0", {"Error reported by function @length() at line 1"}},
      {"@substr('abcdef', 2)", "cdef", {}},
      {"@substr('abcdef', 1, 3)", "bcd", {}},
      {"@substr('abc', 1, 9)", "bc", {}},
      {"@substr('abc', 1, -1)", "bc", {}},
      {"@substr('abc', 3)", "", {}},
      {"@substr('abc', 1, 1, 1)", "b", {"Error reported by function @substr() at line 1"}},
      {"@substr('abc')", "", {"Error reported by function @substr() at line 1"}},
      {"@lpad('ab', 5)", "   ab", {}},
      {"@rpad('ab', 4)", "ab  ", {}},
      {"@rpad('abcdef', 3)", "abcdef", {}},
      {"@lpad('ab', -3)", "ab", {}},
      {"@lpad('ab')", "", {"Error reported by function @lpad() at line 1"}},
      {"@repeat('-', 3)", "---", {}},
      {"@repeat('-', 0)", "", {}},
      {"@repeat('-', 2000000000)", "", {"Error reported by function @repeat() at line 1"}},
      {"@lpad('-', 2000000000)", "", {"Error reported by function @lpad() at line 1"}},
      {"@uc('Mixed', 'x')", "MIXED", {"Error reported by function @uc() at line 1"}},
      {"@lc('MiXed\xc3\x89')", "mixed\xc3\x89", {}},
      {"@uc()", "", {"Error reported by function @uc() at line 1"}},
      {"@concat('a', 'b')", "ab", {}},
      {"@eval('a', 'b')", "ab", {}},
      {"@concat('a', four5, 'b')", "ab", {"Error reported by function @concat() at line 1"}},
      {"@length", "", {"Syntax error, parameters must be enclosed in parenthesis at line 1 near <eof> ''"}},
  };
  for (const FuncCase& c : cases) {
    const test::Rendered r = render(c.text, &s);
    EXPECT_EQ(r.output, c.output) << c.text;
    EXPECT_EQ(r.errors, c.errors) << c.text;
  }
  // A start equal to the length gives an empty text, as in the table above, but one beyond it
  // throws inside the function. The parser turns that into a message and goes on with the text
  // after the call.
  const test::Rendered thrown = render("@substr('abc', 5) goes on");
  EXPECT_EQ(thrown.output, " goes on");
  ASSERT_EQ(thrown.errors.size(), 1u);
  // Compares the beginning alone, because the rest is the text of the caught exception.
  EXPECT_EQ(thrown.errors[0].rfind("EXCEPTION caused by function @substr():", 0), 0u) << thrown.errors[0];
}

// Writes how many parameters arrived, so the output shows both that the function ran and that its
// arguments were gathered into a list. Returning false means no error.
bool hostfunc(std::ostream& os, Object& params) {
  os << "host" << params.array().size();
  return false;
}

// Writes before throwing, to show that output made up to that point is kept.
bool throwing(std::ostream& os, Object&) {
  os << "partial";
  throw std::runtime_error("broken");
}

// Throws something that is not a std::exception, so there is no text to add and the message names
// the function alone.
bool throwingother(std::ostream&, Object&) { throw 7; }

TEST(ParserTest, AddFunction) {
  const std::string text = "@host(1, 2) @sum(1) @thrower() @other()";
  Parser p(text.c_str(), text.size());
  // A name that is taken is refused with true, whether by a built-in function or by an earlier
  // addition. The built-in @sum therefore stays in place, and @sum(1) gives 1 below rather than
  // "host1".
  EXPECT_TRUE(p.addfunction("sum", hostfunc));
  EXPECT_FALSE(p.addfunction("host", hostfunc));
  EXPECT_TRUE(p.addfunction("host", hostfunc));
  EXPECT_FALSE(p.addfunction("thrower", throwing));
  EXPECT_FALSE(p.addfunction("other", throwingother));
  // The run goes on after each exception. The last space is the one before @other, which writes
  // nothing.
  EXPECT_EQ(p.run(), "host2 1 partial ");
  std::vector<std::string> errors;
  EXPECT_TRUE(p.geterrorlist(errors));
  EXPECT_EQ(errors, (std::vector<std::string>{"EXCEPTION caused by function @thrower():broken at line 1",
                                              "EXCEPTION caused by function @other() at line 1"}));
  EXPECT_EQ(p.geterrorcount(), 2u);
}

TEST(ParserTest, ErrorLines) {
  const std::string eleven(11, '\n');
  EXPECT_EQ(render(eleven + "@next").errors, std::vector<std::string>{"Syntax error at line 12 near <next> '@next'"});
  // Once the condition fails to parse, the braces no longer belong to @if. Each is reported as a
  // stray token, which is why one mistake gives three messages.
  EXPECT_EQ(render("@if () {A}").errors,
            (std::vector<std::string>{"Syntax error, expected expression at line 1",
                                      "Syntax error at line 1 near <openbrace> '{'",
                                      "Syntax error at line 1 near <closebrace> '}'"}));
  EXPECT_EQ(render("@set a").errors,
            std::vector<std::string>{"Syntax error, parameters must be enclosed in parenthesis at line 1 near <id> 'a'"});
  EXPECT_EQ(render("@pop(a, b)").errors, std::vector<std::string>{"Invalid symbol in second parameter` at line 1"});
}

TEST(ParserTest, RunSyntaxAndErrorList) {
  const std::string text = "a@if (1, 2) {b}c";
  Parser p(text.c_str(), text.size());
  std::ostringstream os;
  // The true result tells that something was recorded, not that rendering failed: the output is
  // complete.
  EXPECT_TRUE(p.run(os));  // a warning alone
  EXPECT_EQ(os.str(), "abc");
  // The old entry must be gone afterwards, since geterrorlist replaces the contents of the vector
  // instead of adding to them. It empties the vector when there is nothing to report, as checked
  // further down.
  std::vector<std::string> errors = {"stale"};
  EXPECT_TRUE(p.geterrorlist(errors));
  EXPECT_EQ(errors, std::vector<std::string>{"Warning: extra parameters ignored at line 1"});
  EXPECT_EQ(p.run(), "");  // the source is read once
  EXPECT_FALSE(p.geterrorlist(errors));
  EXPECT_TRUE(errors.empty());

  trelk::test::TempDir dir;
  // The include directory is new and empty, so the file cannot be found. This shows that syntax()
  // reports a failed include as well as grammar mistakes.
  const std::string t = "@includetext('missing.txt')x";
  Parser check(t.c_str(), t.size());
  check.addincludepath(dir.path().string().c_str());
  EXPECT_TRUE(check.syntax());
  EXPECT_EQ(check.geterrorcount(), 1u);

  Parser missing("/nonexistent/page.tpt");
  EXPECT_FALSE(missing.run(os));
}

TEST(ParserTest, EvalAndNamesThatRender) {
  // With i = 1, list[${i}] is list[1], "one", and list[i+1] is list[2], "two"; item${i} becomes
  // item1, "first". ${${name}} is cut down to name and gives its value "list", without a second
  // lookup of that. ${${name}[0]} is cut down to "name}[0", which is no symbol, so nothing stands
  // before the bar.
  Symbols s(false);
  ASSERT_FALSE(s.set("i", "1"));
  ASSERT_FALSE(s.set("list", std::vector<std::string>{"zero", "one", "two"}));
  ASSERT_FALSE(s.set("name", "list"));
  ASSERT_FALSE(s.set("item1", "first"));
  // A name that begins with "$" loses "${" and its last character; one with "$" inside renders.
  EXPECT_EQ(eval("${list[${i}]} ${list[i+1]} ${${name}} ${item${i}} ${${name}[0]}|", &s), "one two list first |");
  EXPECT_EQ(eval("${VERSION}"), "1.31");
  // A table outside any processor renders with one that has no include directories.
  std::string out;
  // Subscripts are worked out by get() too, not just while a template runs: i is 1, so this reads
  // index 1 and i + 1 reads index 2.
  EXPECT_FALSE(s.get("list[${i}]", out));
  EXPECT_EQ(out, "one");
  EXPECT_FALSE(s.get("list[i + 1]", out));
  EXPECT_EQ(out, "two");
  EXPECT_TRUE(s.get("list[i - 2]", out));  // negative
  EXPECT_TRUE(s.get("list[@nosuch()]", out));  // the rendering recorded an error
}

TEST(ParserTest, ConstructorsAndTheCallersTable) {
  Symbols caller(false);
  ASSERT_FALSE(caller.set("h.k", "old"));
  ASSERT_FALSE(caller.set("top", "t"));
  // Reads h.k before setting it, so a run shows the value left by the run before it: "old" for the
  // first parser, "new" for the second one given the same table.
  const std::string text = "${template_version}:${h.k}@set(h.k, 'new')@set(fresh, 'x')";
  trelk::test::TempDir dir;
  const std::string path = trelk::test::inDir(dir, "page.tpt");
  trelk::test::writeFile(path, text);
  {
    Parser p(path.c_str(), caller);
    EXPECT_EQ(p.run(), "1.31:old");
  }
  std::string out;
  EXPECT_FALSE(caller.get("h.k", out));
  EXPECT_EQ(out, "new");  // the members are shared
  EXPECT_FALSE(caller.exists("fresh"));  // the top level is the processor's own
  std::istringstream in(text);
  Buffer stream(&in);
  Parser fromstream(stream, caller);
  EXPECT_EQ(fromstream.run(), "1.31:new");
  // The length, not a terminating zero, ends the source: the first 20 characters are exactly
  // "${template_version}:", so nothing after the colon is read.
  Buffer memory(text.data(), 20);
  Parser frommemory(memory);
  EXPECT_EQ(frommemory.run(), "1.31:");
  Parser fromfile(path.c_str());
  // No table is passed here, so h.k is unknown and renders as nothing, although the caller's table
  // holds "new".
  EXPECT_EQ(fromfile.run(), "1.31:");
}

// Makes a fresh tree for each test: inc is the include directory and secret.txt lies beside it,
// outside. Inside inc are a readable file, a link that leads out to secret.txt, and an empty
// directory.
class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inc = trelk::test::inDir(dir, "inc");
    ASSERT_EQ(mkdir(inc.c_str(), 0700), 0);
    trelk::test::writeFile(trelk::test::inDir(dir, "secret.txt"), "SECRET");
    trelk::test::writeFile(inc + "/ok.tpt", "ok");
    ASSERT_EQ(symlink((dir.path().string() + "/secret.txt").c_str(), (inc + "/link.tpt").c_str()), 0);
    ASSERT_EQ(mkdir((inc + "/sub").c_str(), 0700), 0);
  }
  trelk::test::TempDir dir;
  std::string inc;
};

TEST_F(IncludeTest, OnlyFilesInsideTheDirectoriesAreRead) {
  const std::string secret = dir.path().string() + "/secret.txt";
  // Two names climb out with "..", one is an absolute path, one is the link leading out, one is a
  // directory and one does not exist. All must give the same message and no output, for both
  // directives.
  const std::string names[] = {"../secret.txt", "sub/../../secret.txt", secret, "link.tpt", "sub", "none.tpt"};
  for (const std::string& name : names) {
    for (const char* directive : {"@include", "@includetext"}) {
      const test::Rendered r = render(std::string(directive) + "('" + name + "')", nullptr, {inc});
      EXPECT_EQ(r.output, "") << directive << " " << name;
      EXPECT_EQ(r.errors, std::vector<std::string>{"File Error: Could not read " + name + " at line 1"}) << name;
    }
  }
  // A ".." in the name is no reason to refuse it: this path leads back to a file inside inc and is
  // read.
  EXPECT_EQ(render("@include('sub/../ok.tpt')@includetext('ok.tpt')", nullptr, {inc}).output, "okok");
  // Names and subscripts render with the processor's directories.
  Symbols s(false);
  ASSERT_FALSE(s.set("x", "1"));
  EXPECT_EQ(render("${x@includetext('" + secret + "')}", &s, {inc}).output, "");
  // Without directories the name is read as it stands.
  EXPECT_EQ(render("@includetext('" + secret + "')").output, "SECRET");
}

TEST_F(IncludeTest, SearchOrderAndEmptyFiles) {
  const std::string first = trelk::test::inDir(dir, "first");
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  // An empty file counts as not readable, so the search moves on and x.tpt comes from inc. y.tpt
  // has text in both directories, and the one listed first wins.
  trelk::test::writeFile(first + "/x.tpt", "");
  trelk::test::writeFile(inc + "/x.tpt", "from inc");
  trelk::test::writeFile(first + "/y.tpt", "from first");
  trelk::test::writeFile(inc + "/y.tpt", "from inc");
  EXPECT_EQ(render("@include('x.tpt')|@include('y.tpt')", nullptr, {first, inc}).output, "from inc|from first");
  trelk::test::writeFile(inc + "/empty.tpt", "");
  // With no further directory to try, the empty file ends in the same message as an absent one.
  EXPECT_EQ(render("@include('empty.tpt')", nullptr, {inc}).errors,
            std::vector<std::string>{"File Error: Could not read empty.tpt at line 1"});
}

// Robustness: each runs on a small stack within a bound. The bound catches runaway work (a run
// without its step or copy budget does not end), counted in the CPU time of the thread that ran
// it, so a loaded machine does not count; it leaves room for a sanitized build, and
// ThreadSanitizer's instrumentation runs the parser some six times slower than AddressSanitizer's.
#if defined(__SANITIZE_THREAD__)
constexpr double kQuickSeconds = 30.0;
#else
constexpr double kQuickSeconds = 5.0;
#endif

// CPU seconds the calling thread used since it was made.
double threadCpuSeconds() {
  // Zeroed, so that a failed clock call leaves 0 and not an undefined number.
  timespec t{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void expectQuick(const std::string& text, const std::vector<std::string>& includes = {}) {
  test::runOnSmallStack([&] {
    // The clock counts the calling thread, so both readings must be taken inside the function
    // handed to runOnSmallStack.
    const double start = threadCpuSeconds();
    const test::Rendered r = render(text, nullptr, includes);
    const double seconds = threadCpuSeconds() - start;
    // Some texts are hundreds of thousands of characters long, so a failure prints just the first
    // 60.
    EXPECT_LT(seconds, kQuickSeconds) << text.substr(0, 60);
  });
}

// Output and messages are not looked at here; what counts is that each run ends in time without
// overflowing the stack. The cases are a macro calling itself once and twice, endless loops, a
// list put into itself, and very deep nesting.
TEST(ParserTest, HostileTemplatesEndQuickly) {
  expectQuick("@macro(m) {@m()}@m()");
  expectQuick("@macro(m) {@m()@m()}@m()");
  expectQuick("@while(1){}");
  expectQuick("@while(1){@while(1){}}");
  // Storing a in a[0] and pushing a onto itself would make the list contain itself, and a walk
  // through its members would then have no end.
  expectQuick("@set(a[0], 1)@set(a[0], a)@push(a, a)${a[0][0]}");
  // These subscripts are never closed, so the nesting has to be handled before the end of the text
  // shows that it is incomplete.
  std::string deep = "${a[";
  for (int i = 0; i < 10000; ++i) deep += "${a[";
  expectQuick(deep);
  // Both strings are balanced by as many closing characters below, so it is depth that is tested
  // here and not a syntax mistake.
  std::string ifs, parens;
  for (int i = 0; i < 100000; ++i) {
    ifs += "@if(1){";
    parens += "(";
  }
  expectQuick(ifs + std::string(100000, '}'));
  expectQuick("@eval(" + parens + "1" + std::string(100000, ')') + ")");
}

TEST(ParserTest, CopyingBudgetStopsTheRun) {
  const std::string copied = "Error: template run stopped after copying " + std::to_string(Parser_Impl::kMaxCopied) +
                             " values at line 1";
  // Each loop has few steps but handles ever more data, so a limit on steps alone would come late.
  // Doubling 'x' gives 2^20 characters after 20 rounds, for example.
  const char* const templates[] = {
      "@while(1){@push(a, a)}after",                               // quadratic copies
      "@set(s, 'x')@while(1){@set(s, @concat(s, s))}after",        // doubling text
      "@macro(m) {@repeat('0123456789abcdef', 1000000)}@while(1){@m()}after",  // output
  };
  for (const char* text : templates) {
    test::runOnSmallStack([&] {
      const double start = threadCpuSeconds();
      const test::Rendered r = render(text);
      EXPECT_LT(threadCpuSeconds() - start, kQuickSeconds) << text;
      // Exactly one message: the stop must not be followed by others from the loop or macro around
      // it.
      EXPECT_EQ(r.errors, std::vector<std::string>{copied}) << text;
      // The budget ends the whole run, not just the loop, so the text after it is not written.
      EXPECT_EQ(r.output.find("after"), std::string::npos) << text;
      // Text is charged in units of kTextUnit characters, so the budget for values also bounds the
      // size of the output.
      EXPECT_LE(r.output.size(), Parser_Impl::kMaxCopied * Parser_Impl::kTextUnit) << text;
    });
  }
  // Each call makes two more, so cutting off the depth still leaves a number of calls that doubles
  // with every level. The nesting message is listed once however often the limit is hit, and the
  // step budget then ends the run.
  const test::Rendered steps = render("@macro(m) {@m()@m()}@m()after");
  EXPECT_EQ(steps.errors, (std::vector<std::string>{"Error: nesting too deep at line 1",
                                                    "Error: template run stopped after " +
                                                        std::to_string(Parser_Impl::kMaxRunSteps) + " steps at line 1"}));
  EXPECT_EQ(steps.output, "");
}

TEST(ParserTest, NestingLimitReachesTheOutermostList) {
  const test::Rendered r = render("@macro(m) {x@m()}@m()");
  // Each level writes its x before calling the next, so the number of letters is the number of
  // levels that ran. Text written before the limit was reached is kept.
  EXPECT_EQ(r.output, std::string(Parser_Impl::kMaxNestedProcessors, 'x'));
  EXPECT_EQ(r.errors, std::vector<std::string>{"Error: nesting too deep at line 1"});
  // i goes up once per round, so the value printed afterwards is the number of rounds. Unlike the
  // copy and step budgets, this limit ends just the loop, and ${i} is still rendered.
  const test::Rendered w = render("@set(i, 0)@while(1){@set(i, i + 1)}${i}");
  const std::string limit = std::to_string(Parser_Impl::kMaxWhileIterations);
  EXPECT_EQ(w.output, limit);
  EXPECT_EQ(w.errors, std::vector<std::string>{"Error: @while stopped after " + limit + " iterations at line 1"});
}

TEST(ParserTest, NestedForeachPastTheNestingLimitEndsQuicklyWithFewMessages) {
  struct Case {
    int levels;
    std::string firstError;
  };
  const std::string steps = "Error: template run stopped after " + std::to_string(Parser_Impl::kMaxRunSteps) +
                            " steps at line 1";
  const Case cases[] = {
      {10, steps},  // within the limit: 3^10 bodies, stopped by the step budget
      {1000, "Error: nesting too deep at line 1"},
      {100000, "Error: nesting too deep at line 1"},
  };
  for (const Case& c : cases) {
    // Three values in the list make every level run its body three times, so the work grows as
    // 3^levels: 59049 innermost bodies for 10 levels. At the larger depths the nesting limit must
    // come first.
    std::string text = "@set(list, 1, 2, 3)";
    for (int i = 0; i < c.levels; ++i) text += "@foreach(v, list) {";
    text += "x" + std::string(static_cast<size_t>(c.levels), '}');
    test::runOnSmallStack([&] {
      const double start = threadCpuSeconds();
      const test::Rendered r = render(text);
      EXPECT_LT(threadCpuSeconds() - start, kQuickSeconds)
          << c.levels;
      ASSERT_FALSE(r.errors.empty()) << c.levels;
      EXPECT_EQ(r.errors.front(), c.firstError) << c.levels;
      // The extra one is the closing line that says more errors were left out.
      EXPECT_LE(r.errors.size(), Parser_Impl::kMaxListedErrors + 1) << c.levels;
      // What the run writes, on the error path too, stays within the copy budget.
      EXPECT_LE(r.output.size(), text.size() + Parser_Impl::kMaxCopied) << c.levels;
    });
  }
}

TEST(ParserTest, ErrorListKeepsTheFirstMessagesAndOneMoreLine) {
  std::string text;
  // One faulty directive per line, so the message at index i belongs to line i + 1 and the checks
  // can tell that the first ones were kept, in order. Three times the bound leaves plenty to drop.
  for (size_t i = 0; i < 3 * Parser_Impl::kMaxListedErrors; ++i) text += "@next\n";
  const test::Rendered r = render(text);
  ASSERT_EQ(r.errors.size(), Parser_Impl::kMaxListedErrors + 1);
  EXPECT_EQ(r.errors.front(), "Syntax error at line 1 near <next> '@next'");
  EXPECT_EQ(r.errors[Parser_Impl::kMaxListedErrors - 1],
            "Syntax error at line " + std::to_string(Parser_Impl::kMaxListedErrors) + " near <next> '@next'");
  EXPECT_EQ(r.errors.back(), "Error: more errors, not listed");
  // A limit's message is listed past the bound all the same.
  const test::Rendered w = render(text + "@while(1){}");
  // The listed messages, the line about further errors, and the loop limit's own message make
  // kMaxListedErrors + 2.
  ASSERT_EQ(w.errors.size(), Parser_Impl::kMaxListedErrors + 2);
  EXPECT_EQ(w.errors.back().rfind("Error: @while stopped after", 0), 0u);
}

TEST_F(IncludeTest, FilesIncludingThemselves) {
  // Each file writes its letter before the include, so the length of the output tells how many
  // levels were opened.
  trelk::test::writeFile(inc + "/self.tpt", "s@include('self.tpt')");
  trelk::test::writeFile(inc + "/a.tpt", "a@include('b.tpt')");
  trelk::test::writeFile(inc + "/b.tpt", "b@include('a.tpt')");
  test::runOnSmallStack([&] {
    const test::Rendered self = render("@include('self.tpt')", nullptr, {inc});
    EXPECT_EQ(self.output, std::string(Parser_Impl::kMaxNestedProcessors, 's'));
    EXPECT_EQ(self.errors, std::vector<std::string>{"Error: nesting too deep at line 1"});
    // The depth is counted over the chain and not per file: a and b take turns and together reach
    // the same limit, with one message.
    const test::Rendered pair = render("@include('a.tpt')", nullptr, {inc});
    EXPECT_EQ(pair.output.size(), Parser_Impl::kMaxNestedProcessors);
    EXPECT_EQ(pair.errors.size(), 1u);
  });
}

}  // namespace
}  // namespace TPT

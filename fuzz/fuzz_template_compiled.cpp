// The compiled form of templates against a fresh lexing: every token replayed from the memo is
// the token the lexer reads, and a template rendered from the cache (twice, the second time from
// its compiled form) gives the output and messages of the same text rendered from memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "template_engine/lex.h"
#include "template_engine/parser.h"
#include "template_engine/template_cache.h"

namespace {

const std::string& fuzzDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/trelk-fuzz-tptc-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) __builtin_trap();
    const std::string d = made;
    std::ofstream(d + "/header.tpt", std::ios::binary)
        << "<h1>${title}</h1>@macro(row, a, b) {<td>${a}</td><td>${b}</td>}";
    return d;
  }();
  return dir;
}

// Two passes over the text, each token with the lexer state after it.
std::vector<std::string> tokens(const char* text, size_t size, bool memoize, bool strict) {
  TPT::Buffer buf(text, size);
  if (memoize) buf.memoize();
  TPT::Lex lex(buf);
  std::vector<std::string> out;
  for (int pass = 0; pass < 2; ++pass) {
    lex.restore(0, 1, 1);
    for (size_t i = 0; i <= size + 1; ++i) {
      const TPT::Lex::TokenType t = strict ? lex.getstricttoken() : lex.getloosetoken();
      out.push_back(std::to_string(t.type) + ":" + std::to_string(t.line) + ":" +
                    std::to_string(t.column) + ":" + t.value + "@" + std::to_string(lex.index()) +
                    "/" + std::to_string(lex.getlineno()) + "." + std::to_string(lex.getcolumn()));
      if (t.type == TPT::token_eof) break;
    }
  }
  return out;
}

TPT::Symbols symbols() {
  TPT::Symbols s(false);
  if (s.set("title", "Page") || s.set("list", std::vector<std::string>{"a", "b", "c"}) ||
      s.set("h", std::map<std::string, std::string>{{"k", "v"}, {"n", "1"}}) || s.set("i", "1"))
    __builtin_trap();
  return s;
}

struct Result {
  std::string output;
  std::vector<std::string> errors;
  bool operator!=(const Result& o) const { return output != o.output || errors != o.errors; }
};

Result run(TPT::Parser& p) {
  p.addincludepath(fuzzDir().c_str());
  Result r;
  r.output = p.run();
  (void)p.geterrorlist(r.errors);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (bool strict : {false, true}) {
    if (tokens(text, size, false, strict) != tokens(text, size, true, strict)) __builtin_trap();
  }

  // A table for each render: a copy shares the nested values, which a render may change.
  TPT::Parser fromMemory(text, size, symbols());
  const Result expected = run(fromMemory);
  // The file's time lies in the past, so the cache keeps its first reading and compiled form.
  const std::string path = fuzzDir() + "/page.tpt";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text, static_cast<std::streamsize>(size));
  const struct timespec times[2] = {{1000, static_cast<long>(size)}, {1000, static_cast<long>(size)}};
  (void)utimensat(AT_FDCWD, path.c_str(), times, 0);
  TPT::templatecache().clear();
  for (int pass = 0; pass < 2; ++pass) {
    TPT::Parser fromFile(path.c_str(), symbols());
    if (run(fromFile) != expected) __builtin_trap();
  }
  return 0;
}

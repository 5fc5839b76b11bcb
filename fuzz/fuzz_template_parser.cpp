// Whole templates from skins and downloaded driver bundles, run and syntax-checked with a small
// symbol table and an include directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "template_engine/parser.h"

namespace {

// An include directory with a few files, made once per process.
const std::string& includeDir() {
  static const std::string dir = [] {
    // A writable array, since mkdtemp fills in the X's in place. The pointer it returns is into
    // this local, hence the copy to a string before the lambda ends.
    char pattern[] = "/tmp/trelk-fuzz-tpt-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) __builtin_trap();
    const std::string d = made;
    // self.tpt includes itself, so a template that pulls it in tests whether the parser ends such
    // a recursion.
    const struct {
      const char* name;
      const char* text;
    } files[] = {
        {"header.tpt", "<h1>${title}</h1>@macro(row, a, b) {<td>${a}</td><td>${b}</td>}"},
        {"self.tpt", "s@include('self.tpt')"},
        {"plain.txt", "plain ${not} @processed"},
        {"empty.tpt", ""},
    };
    // Each temporary stream closes at the end of its statement, so the text is on disk before a
    // parser opens it.
    for (const auto& f : files) std::ofstream(d + "/" + f.name, std::ios::binary) << f.text;
    return d;
  }();
  return dir;
}

// Writes its parameter count and returns true from three up: two parameters give "2" and false,
// three give "3" and true.
bool fuzzfunc(std::ostream& os, TPT::Object& params) {
  os << params.array().size();
  return params.array().size() > 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  TPT::Symbols symbols(false);
  if (symbols.set("title", "Page") || symbols.set("list", std::vector<std::string>{"a", "b", "c"}) ||
      symbols.set("h", std::map<std::string, std::string>{{"k", "v"}, {"n", "1"}}) || symbols.set("i", "1"))
    __builtin_trap();
  {
    TPT::Parser p(text, size, symbols);
    p.addincludepath(includeDir().c_str());
    if (p.addfunction("host", fuzzfunc)) __builtin_trap();
    std::string out = p.run();
    std::vector<std::string> errors;
    // Both reports must agree after the run: true exactly when the count is nonzero.
    if (p.geterrorlist(errors) != (p.geterrorcount() != 0)) __builtin_trap();
  }
  {
    // A new parser, without host registered.
    TPT::Parser p(text, size, symbols);
    p.addincludepath(includeDir().c_str());
    (void)p.syntax();
  }
  return 0;
}
